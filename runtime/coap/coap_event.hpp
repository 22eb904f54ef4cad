// What a CoAP session posts back to its driver thread for one request, and the commands the
// driver thread gives a session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorn {

struct CoapResponse {
    std::uint8_t code = 0;               // class in the top three bits
    std::optional<std::uint32_t> format; // the Content-Format option, when there was one
    std::vector<std::uint8_t> payload;   // the whole body, every block joined
    bool more = false;                   // an observation that goes on
};
struct CoapFailure {
    std::string message;
};
using CoapEvent = std::variant<CoapFailure, CoapResponse>;

struct CoapRequestCommand {
    std::uint32_t id = 0;
    std::vector<std::string> path;
    std::vector<std::string> query;
    std::optional<std::vector<std::uint8_t>> payload;
    std::uint8_t method = 1;  // 1 GET, 2 POST, 3 PUT, 4 DELETE
    bool observe = false;
};
struct CoapCancelCommand {
    std::uint32_t id = 0;
};
using CoapCommand = std::variant<CoapRequestCommand, CoapCancelCommand>;

}  // namespace vorn
