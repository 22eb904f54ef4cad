#include "common/url_password_mask.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(MaskUrlPasswords, HidesThePasswordOfEveryAddressWithOne) {
    struct Case {
        std::string text;
        std::string masked;
    } cases[] = {
        {"rtsp://user:pass@10.0.0.5:554/stream", "rtsp://user:***@10.0.0.5:554/stream"},
        {"RTSPS://admin:Secret1@cam/x: Connection refused", "RTSPS://admin:***@cam/x: Connection refused"},
        {"Input #0, rtsp, from 'rtsp://a:b@h/1':", "Input #0, rtsp, from 'rtsp://a:***@h/1':"},
        {"http://u:p@h/ and ftp://v:q@g/", "http://u:***@h/ and ftp://v:***@g/"},
        {"git+ssh://me:tok@host/repo", "git+ssh://me:***@host/repo"},
        // Written unencoded by a careless user: all of it up to the last "@" is hidden.
        {"rtsp://admin:p@ss/w0rd@cam/live", "rtsp://admin:***@cam/live"},
        {"rtsp://admin:@cam/", "rtsp://admin:***@cam/"},
        {"[rtsp @ 0x55d0] rtsp://u:pw@h:1/c: 401 Unauthorized", "[rtsp @ 0x55d0] rtsp://u:***@h:1/c: 401 Unauthorized"},
        // Nothing to hide.
        {"rtsp://user@cam/stream", "rtsp://user@cam/stream"},
        {"rtsp://127.0.0.1:554/stream", "rtsp://127.0.0.1:554/stream"},
        {"[tcp @ 0x1] Connection to tcp://127.0.0.1:1?timeout=0 failed", "[tcp @ 0x1] Connection to tcp://127.0.0.1:1?timeout=0 failed"},
        {"://a:b@c", "://a:b@c"},
        {"mail me: a@b", "mail me: a@b"},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(mask_url_passwords(c.text), c.masked) << c.text;
}

}  // namespace
}  // namespace vorn
