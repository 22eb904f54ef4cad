// Buffer, URLSearchParams, TextEncoder/TextDecoder and the crypto module inside a driver: the
// Node-compatible cases print exactly what Node.js prints for them; the rest match fixed texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/runtime/host/driver_support.hpp"

using namespace vorn;
using namespace vorn::test;

namespace {

// The same JavaScript cases are run twice, once by the installed node program and once by a driver
// in the runtime, and the two outputs must agree line by line. Cases where the runtime has its own
// texts are compared with a fixed list instead. Both paths end in a list of lines, one for each
// case, and a run that fails to start gives an empty list that the tests' size checks catch.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Runs the cases under Node.js 20 and returns its lines.
std::vector<std::string> node_lines() {
    std::string path = std::string(VORN_BINARY_DIR) + "/buffer_crypto_cases_node.js";
    {
        // The inner block closes the stream, so the script is completely on disk before node reads
        // it.
        std::ofstream out(path);
        out << "const crypto = require(\"crypto\");\n" << fixture_text("fetch/buffer_crypto_cases.js")
            << "\nconsole.log(runCases(nodeCompatCases()).join(\"\\n\"));\n";
    }
    std::string output;
    // The quotes keep a build path with spaces in one piece.
    FILE* pipe = popen(("node '" + path + "'").c_str(), "r");
    if (!pipe) return {};
    char buf[4096];
    // Appends as many bytes as were read, since the buffer has no terminator. The loop ends when
    // the pipe is closed.
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    pclose(pipe);
    return lines_of(output);
}

// Runs a list of cases inside a driver and returns its log lines without the "[test] " prefix.
std::vector<std::string> driver_lines(const std::string& list) {
    // list is the name of a function in the fixture and is pasted into the source as a call. The
    // cases run when the "run" action is called, not while the driver starts, and each result is
    // logged separately so that it becomes a line of its own.
    std::string source = "const crypto = require(\"crypto\");\n" + fixture_text("fetch/buffer_crypto_cases.js") +
                         "\nexports.create = (ctx) => { ctx.onAction(\"run\", () => { for (const line of runCases(" + list +
                         "())) ctx.log(line); }); };\n";
    EventLog log;
    auto started = start_source(source, log);
    if (auto* failure = std::get_if<std::string>(&started)) {
        // The reason is recorded here; the empty list then fails the caller's size check too.
        ADD_FAILURE() << *failure;
        return {};
    }
    auto handle = std::move(std::get<DriverHandle>(started));
    EXPECT_TRUE(call(handle, "run").ok);
    // The driver is stopped before its errors and log lines are read.
    stop_driver(std::move(handle));
    // An error raised in the driver fails the test even if the lines match.
    for (const auto& e : log.errors()) ADD_FAILURE() << e.where << ": " << e.message;
    std::vector<std::string> out;
    // The prefix is removed only where it starts the line, so the same text inside a result is
    // kept.
    for (auto& line : log.logs()) out.push_back(line.rfind("[test] ", 0) == 0 ? line.substr(7) : line);
    return out;
}

TEST(BufferCryptoDriver, SameResultsAsNode) {
    auto expected = node_lines();
    // Without this a missing node program would give no lines, and two empty lists would count as
    // equal.
    ASSERT_GT(expected.size(), 50u) << "node did not run the cases";
    auto actual = driver_lines("nodeCompatCases");
    // Stops here on different lengths, as the loop below indexes both lists with one counter.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(actual[i], expected[i]);
}

TEST(BufferCryptoDriver, RuntimeOwnTexts) {
    // The order must follow the order of driverOnlyCases. The text with the byte order mark is
    // split before the A because A is a hex digit and would otherwise be read as part of the
    // escape.
    std::vector<std::string> expected = {
        "u32 range: throws RangeError: The value of \"value\" is out of range. It must be >= 0 and <= 4294967295. Received 1_099_511_627_776",
        "write cuts a character: 2",
        "isEncoding of nothing: true",
        "malformed escape kept: \"%E0%A4%A\"",
        "bom kept: \"\xEF\xBB\xBF" "A\"",
        "text encoder: Uint8Array c3a9efbfbd",
        "md-5 name: \"900150983cd24fb0d6963f7d28e17f72\"",
        "sha224 at digest: \"digest: Digest method not supported\"",
        "gcm later: throws Error: crypto cipher aes-256-gcm is not implemented in vornix yet",
        "unknown cipher: throws Error: Unknown cipher #ERR_CRYPTO_UNKNOWN_CIPHER",
        "unknown cipher code: \"ERR_CRYPTO_UNKNOWN_CIPHER\"",
        "pbkdf2: throws Error: crypto.pbkdf2Sync is not implemented in vornix yet",
        "uuid shape: [36,\"4\",true,true]",
        "randomInt range: \"in range\"",
        "require forms: [true,\"function\",\"function\"]",
    };
    auto actual = driver_lines("driverOnlyCases");
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(actual[i], expected[i]);
}

}  // namespace
