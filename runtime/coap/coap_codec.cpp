#include "runtime/coap/coap_codec.hpp"

#include <algorithm>
#include <string>

namespace vorn {

namespace {

// Reads one option header nibble and its extension bytes; false when malformed.
bool read_extended(std::uint8_t nibble, const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t& out) {
    if (nibble < 13) {
        out = nibble;
        return true;
    }
    if (nibble == 13) {
        if (end - p < 1) return false;
        out = std::uint32_t(*p++) + 13;
        return true;
    }
    if (nibble == 14) {
        if (end - p < 2) return false;
        out = ((std::uint32_t(p[0]) << 8) | p[1]) + 269;
        p += 2;
        return true;
    }
    return false;  // 15 is reserved for the payload marker
}

std::uint8_t nibble_of(std::uint32_t value) { return value < 13 ? std::uint8_t(value) : value < 269 ? 13 : 14; }

void write_extension(std::uint32_t value, CoapBytes& out) {
    if (value < 13) return;
    if (value < 269) {
        out.push_back(std::uint8_t(value - 13));
        return;
    }
    std::uint32_t v = value - 269;
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v & 0xFF));
}

}  // namespace

std::optional<CoapMessage> decode_coap_message(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return std::nullopt;
    if ((data[0] >> 6) != 1) return std::nullopt;
    CoapMessage m;
    m.type = (data[0] >> 4) & 0x03;
    std::size_t token_length = data[0] & 0x0F;
    m.code = data[1];
    m.message_id = std::uint16_t((data[2] << 8) | data[3]);
    if (size < 4 + token_length) return std::nullopt;
    m.token.assign(data + 4, data + 4 + token_length);
    const std::uint8_t* p = data + 4 + token_length;
    const std::uint8_t* end = data + size;
    std::uint32_t number = 0;
    while (p < end) {
        std::uint8_t header = *p++;
        if (header == 0xFF) {
            m.payload.assign(p, end);
            break;
        }
        std::uint32_t delta = 0, length = 0;
        if (!read_extended(header >> 4, p, end, delta)) return std::nullopt;
        if (!read_extended(header & 0x0F, p, end, length)) return std::nullopt;
        number += delta;
        if (number > 65535) return std::nullopt;
        if (std::size_t(end - p) < length) return std::nullopt;
        m.options.push_back(CoapOption{std::uint16_t(number), CoapBytes(p, p + length)});
        p += length;
    }
    return m;
}

CoapBytes encode_coap_message(const CoapMessage& m) {
    if (m.token.size() > 8)
        throw CoapEncodeError("CoAP token of " + std::to_string(m.token.size()) + " bytes is longer than 8 bytes");
    CoapBytes out;
    out.reserve(4 + m.token.size() + m.payload.size() + 16);
    out.push_back(std::uint8_t(0x40 | ((m.type & 0x03) << 4) | m.token.size()));
    out.push_back(m.code);
    out.push_back(std::uint8_t(m.message_id >> 8));
    out.push_back(std::uint8_t(m.message_id & 0xFF));
    out.insert(out.end(), m.token.begin(), m.token.end());

    auto options = m.options;
    std::stable_sort(options.begin(), options.end(),
                     [](const CoapOption& a, const CoapOption& b) { return a.number < b.number; });
    std::uint32_t previous = 0;
    for (const auto& option : options) {
        if (option.value.size() > kCoapMaxOptionLength)
            throw CoapEncodeError("CoAP option " + std::to_string(option.number) + " value of " +
                                  std::to_string(option.value.size()) + " bytes is longer than the " +
                                  std::to_string(kCoapMaxOptionLength) + " bytes an option can hold");
        std::uint32_t delta = option.number - previous;
        auto length = std::uint32_t(option.value.size());
        out.push_back(std::uint8_t((nibble_of(delta) << 4) | nibble_of(length)));
        write_extension(delta, out);
        write_extension(length, out);
        out.insert(out.end(), option.value.begin(), option.value.end());
        previous = option.number;
    }
    if (!m.payload.empty()) {
        out.push_back(0xFF);
        out.insert(out.end(), m.payload.begin(), m.payload.end());
    }
    return out;
}

std::uint32_t coap_uint_value(const CoapBytes& value) {
    std::uint32_t out = 0;
    for (std::size_t i = 0; i < value.size() && i < 4; ++i) out = (out << 8) | value[i];
    return out;
}

CoapBytes coap_uint_bytes(std::uint32_t number) {
    CoapBytes out;
    for (int shift = 24; shift >= 0; shift -= 8)
        if (!out.empty() || (number >> shift) & 0xFF) out.push_back(std::uint8_t((number >> shift) & 0xFF));
    return out;
}

}  // namespace vorn
