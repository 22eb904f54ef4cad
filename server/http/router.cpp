#include "server/http/router.hpp"

#include "common/utf8.hpp"
#include "server/util/text.hpp"

namespace vorn::http {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

enum class PathFit { No, Yes, BadSegment };

PathFit fit(std::string_view pattern, std::string_view path, std::vector<std::pair<std::string, std::string>>& params) {
    auto want = split_path(pattern);
    auto got = split_path(path);
    if (want.size() != got.size()) return PathFit::No;
    params.clear();
    bool bad = false;
    for (std::size_t i = 0; i < want.size(); ++i) {
        auto w = want[i];
        if (w.size() >= 2 && w.front() == '{' && w.back() == '}') {
            if (got[i].empty()) return PathFit::No;
            std::string decoded;
            if (!percent_decode(got[i], decoded) || !is_valid_utf8(decoded)) bad = true;
            params.emplace_back(std::string(w.substr(1, w.size() - 2)), std::move(decoded));
        } else if (w != got[i]) {
            return PathFit::No;
        }
    }
    return bad ? PathFit::BadSegment : PathFit::Yes;
}

}  // namespace

Router::Match Router::match(const std::vector<Route>& routes, Verb method, std::string_view path) {
    Match result;
    std::vector<std::pair<std::string, std::string>> params;
    for (auto& route : routes) {
        PathFit f = fit(route.pattern, path, params);
        if (f == PathFit::No) continue;
        bool method_ok = route.method == method || (method == Verb::head && route.method == Verb::get);
        if (!method_ok) {
            if (result.outcome == Outcome::NoRoute) result.outcome = Outcome::MethodNotAllowed;
            continue;
        }
        if (f == PathFit::BadSegment) {
            result.outcome = Outcome::BadSegment;
            return result;
        }
        result.outcome = Outcome::Matched;
        result.route = &route;
        result.params = std::move(params);
        result.head_as_get = method == Verb::head;
        return result;
    }
    return result;
}

}  // namespace vorn::http
