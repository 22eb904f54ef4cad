// What an HTTP request task posts back to its driver thread: the response head (or the failure
// before any response), then, one per pull, a body chunk, the end of the body or a failure.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vorn {

struct FetchResponseHead {
    std::uint16_t status = 0;
    std::string status_text;                                   // the standard phrase, "" for unknown codes
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, grouped by first appearance
    std::string url;                                           // the final URL after redirects
};

// A failure message in Node's wording (net_errors' node_error_message).
struct FetchFailure {
    std::string message;
};

struct FetchHeadEvent {
    std::variant<FetchResponseHead, FetchFailure> result;
};

struct FetchBodyEnd {};

struct FetchChunkEvent {
    std::variant<std::vector<std::uint8_t>, FetchBodyEnd, FetchFailure> part;
    // The end and a failure are the last message of a request.
    bool is_final() const { return part.index() != 0; }
};

}  // namespace vorn
