// The route table as data: subsystems add their routes; the HTTP server asks it what to run.
#pragma once

#include <string>
#include <vector>

#include "server/http/http_types.hpp"

namespace vorn::http {

class Router {
public:
    // Routes matched before the gate (the sign-in routes).
    void add_public(Route route) { public_.push_back(std::move(route)); }
    // Routes behind the session gate.
    void add_protected(Route route) { protected_.push_back(std::move(route)); }
    void add_protected(std::vector<Route> routes) {
        for (auto& r : routes) protected_.push_back(std::move(r));
    }
    void set_fallback(Handler h) { fallback_ = std::move(h); }
    void set_gate(Gate g) { gate_ = std::move(g); }

    enum class Outcome { Matched, MethodNotAllowed, BadSegment, NoRoute };
    struct Match {
        Outcome outcome = Outcome::NoRoute;
        const Route* route = nullptr;
        std::vector<std::pair<std::string, std::string>> params;
        bool head_as_get = false;
    };

    Match match_public(Verb method, std::string_view path) const { return match(public_, method, path); }
    Match match_protected(Verb method, std::string_view path) const { return match(protected_, method, path); }
    const Handler& fallback() const { return fallback_; }
    const Gate& gate() const { return gate_; }

    static Match match(const std::vector<Route>& routes, Verb method, std::string_view path);

private:
    std::vector<Route> public_, protected_;
    Handler fallback_;
    Gate gate_;
};

}  // namespace vorn::http
