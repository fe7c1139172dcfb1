#include "proxy/json_writer.h"

#include <charconv>
#include <cmath>

#include "common/text.h"

namespace wistmoor::proxy {
namespace {

void appendNumber(std::string& out, double value) {
  if (value == 0) {
    out.append(std::signbit(value) ? "-0" : "0");
    return;
  }
  // The shortest digits that read back as the same double, and their
  // exponent: "d.ddde+XX".
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, result.ptr - buffer);

  // Exponent form at 1e21 and above, and below 1e-6, with a negative
  // exponent's leading zero dropped (1e-07 -> 1e-7); plain decimals between.
  const double magnitude = std::fabs(value);
  const auto e = text.find('e');
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    if (text.size() == e + 4 && text[e + 1] == '-' && text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out.push_back(text.back());
    } else {
      out.append(text);
    }
    return;
  }
  // The same digits written out in full: zeros pad, they are not digits of
  // the exact binary value (1e20 + 2^16 prints as 100000000000000070000).
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const auto mark = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + mark + (text[mark + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  std::string digits;
  for (char c : text.substr(0, mark)) {
    if (c != '.') digits.push_back(c);
  }
  const int count = static_cast<int>(digits.size());
  if (exponent >= count - 1) {
    out.append(digits).append(static_cast<std::size_t>(exponent - (count - 1)), '0');
  } else if (exponent >= 0) {
    out.append(digits, 0, exponent + 1).append(".").append(digits, exponent + 1);
  } else {
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  }
}


}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      switch (byte) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          if (byte < 0x20 || byte == '<' || byte == '>' || byte == '&') {
            out.append("\\u00");
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
          } else {
            out.push_back(static_cast<char>(byte));
          }
      }
      ++pos;
      continue;
    }
    const Utf8Char ch = decodeUtf8(text, pos);
    if (!ch.valid) {
      out.append("\\ufffd");
    } else if (ch.codePoint == 0x2028) {
      out.append("\\u2028");
    } else if (ch.codePoint == 0x2029) {
      out.append("\\u2029");
    } else {
      out.append(text.substr(pos, ch.length));
    }
    pos += ch.length;
  }
  out.push_back('"');
}

void appendJson(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out.append("null");
      break;
    case nlohmann::json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      break;
    // Every number is a double here, as it was when the id was read: an
    // integer beyond 2^53 comes back rounded.
    case nlohmann::json::value_t::number_integer:
      appendNumber(out, static_cast<double>(value.get<std::int64_t>()));
      break;
    case nlohmann::json::value_t::number_unsigned:
      appendNumber(out, static_cast<double>(value.get<std::uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float:
      appendNumber(out, value.get<double>());
      break;
    case nlohmann::json::value_t::string:
      appendJsonString(out, value.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        appendJson(out, element);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann::json keeps object members in a std::map: sorted by name.
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(out, name);
        out.push_back(':');
        appendJson(out, member);
      }
      out.push_back('}');
      break;
    }
    default:  // binary and discarded values never come out of the reader
      out.append("null");
  }
}

}  // namespace wistmoor::proxy
