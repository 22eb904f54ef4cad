#include "server/push/push_endpoint.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace vorn {

namespace urls = boost::urls;

namespace {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Letters, digits, "-", "_" and dots: what a name lookup takes as written.
bool is_plain_name(std::string_view host) {
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return !host.empty();
}

}  // namespace

std::variant<PushEndpoint, std::string> parse_push_endpoint(std::string_view text) {
    auto parsed = urls::parse_absolute_uri(text);
    if (!parsed) return parsed.error().message();
    const urls::url_view& url = *parsed;
    // Messages go out encrypted, but the VAPID token and the endpoint's secret path would not.
    if (url.scheme_id() != urls::scheme::https) return std::string("the endpoint is not an https URL");
    if (!url.has_authority() || url.encoded_host().empty()) return std::string("the endpoint has no host");
    if (url.has_userinfo()) return std::string("the endpoint carries a user name");

    if (url.host_type() == urls::host_type::ipvfuture) return std::string("the endpoint's host is not a plain name");
    PushEndpoint out;
    out.host = lower_ascii(url.host_address());
    if (url.host_type() == urls::host_type::name && !is_plain_name(out.host))
        return std::string("the endpoint's host is not a plain name");
    if (url.has_port()) {
        if (url.port().empty() || url.port_number() == 0 || url.port().size() > 5 ||
            std::stoul(std::string(url.port())) > 65535)
            return std::string("the endpoint's port is not a port");
        out.port = url.port_number();
    }
    std::string host_text = url.host_type() == urls::host_type::ipv6 ? "[" + out.host + "]" : out.host;
    out.host_header = url.has_port() ? host_text + ":" + std::string(url.port()) : host_text;
    out.origin = "https://" + host_text + (out.port == 443 ? "" : ":" + std::to_string(out.port));
    out.target = std::string(url.encoded_path());
    if (out.target.empty()) out.target = "/";
    if (url.has_query()) out.target += "?" + std::string(url.encoded_query());
    return out;
}

}  // namespace vorn
