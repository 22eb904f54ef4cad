/*
 * Finds the route for a method and path by trying the table in order; the first route that fits
 * both wins. fit compares one pattern with the path and collects its parameters, and match turns
 * the results into one outcome, remembering a path that fitted under another method.
 */
#include "server/http/router.hpp"

#include "common/utf8.hpp"
#include "server/util/text.hpp"

namespace vorn::http {

namespace {

// The next "/"-separated segment of `rest` (all of it when no "/" is left), taken off its front.
// Walks pattern and path side by side without building anything: matching allocates nothing.
std::string_view next_segment(std::string_view& rest, bool& more) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    more = slash != std::string_view::npos;
    rest = more ? rest.substr(slash + 1) : std::string_view();
    return segment;
}

enum class PathFit { No, Yes, BadSegment };

// `params` is meaningful only after Yes. An undecodable segment doesn't end the walk, because a
// later literal may still differ: "/a/{id}/x" against "/a/%zz/y" is No, not BadSegment.
PathFit fit(std::string_view pattern, std::string_view path, std::vector<std::pair<std::string, std::string>>& params) {
    params.clear();
    bool bad = false;
    bool want_more = true, got_more = true;
    while (want_more && got_more) {
        std::string_view w = next_segment(pattern, want_more);
        std::string_view g = next_segment(path, got_more);
        if (w.size() >= 2 && w.front() == '{' && w.back() == '}') {
            if (g.empty()) return PathFit::No;
            std::string decoded;
            // Decoded after the split, so an encoded slash can't add a segment.
            if (!percent_decode(g, decoded) || !is_valid_utf8(decoded)) bad = true;
            params.emplace_back(std::string(w.substr(1, w.size() - 2)), std::move(decoded));
        } else if (w != g) {
            return PathFit::No;
        }
    }
    // "/a/" has an empty segment after "a", so it doesn't fit the pattern "/a".
    if (want_more != got_more) return PathFit::No;  // one has segments left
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
            // Only noted: a later route may have the same path and the right method.
            if (result.outcome == Outcome::NoRoute) result.outcome = Outcome::MethodNotAllowed;
            continue;
        }
        if (f == PathFit::BadSegment) {
            result.outcome = Outcome::BadSegment;
            return result;
        }
        result.outcome = Outcome::Matched;
        // Points into `routes`, so it holds only until that vector changes.
        result.route = &route;
        result.params = std::move(params);
        result.head_as_get = method == Verb::head;
        return result;
    }
    return result;
}

}  // namespace vorn::http
