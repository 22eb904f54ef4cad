// Passwords inside addresses ("rtsp://user:pass@camera/...") never leave the server in a message
// or a log line: programs such as ffmpeg repeat the address they were given in their errors.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// The text with the password of every "scheme://user:password@host" address in it replaced by
// "***" (any scheme, any case). Everything up to the last "@" of the address counts as its user
// part, so a password holding an unencoded "/" or "@" is still covered; this may mask a little
// more than the password of an odd address, never less.
std::string mask_url_passwords(std::string_view text);

}  // namespace vorn
