/*
 * Converts between bytes and base64 text for both alphabets, into ordinary or wiping buffers. The
 * public functions share one pattern: compute the exact output size, allocate it, then let a
 * common routine fill it through a raw pointer. The size functions and the fill routines must
 * therefore agree to the byte. When decoding, the size step also validates the length and strips
 * the padding, so it has to run before the fill step.
 */
#include "crypto/base64.h"

#include <array>

namespace tessaryn::crypto {

namespace {

constexpr std::string_view kStandardChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Real values are 0 to 63 and leave the top two bits clear, so a mask of 0xC0 tells this marker
// from each of them.
constexpr std::uint8_t kNotInAlphabet = 0xFF;

// Inverts an alphabet: the table is indexed by character and gives its 6-bit value. In the
// standard table 'A' gives 0 and '+' gives 62, while in the URL-safe table '+' stays marked as
// foreign.
constexpr std::array<std::uint8_t, 256> decode_table(std::string_view chars) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < chars.size(); ++i)
    table[static_cast<unsigned char>(chars[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr auto kStandardTable = decode_table(kStandardChars);
constexpr auto kUrlSafeTable = decode_table(kUrlSafeChars);

std::string invalid_text(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kUrlSafe ? std::string(kBase64urlInvalid)
                                              : std::string("base64 value is invalid");
}

std::size_t encoded_size(std::size_t size, Base64Padding padding) {
  const std::size_t rest = size % 3;
  // A tail of n bytes takes n + 1 characters, or a whole quad when padded. Four bytes give 4 + 2 =
  // 6 characters unpadded and 4 + 4 = 8 padded.
  return size / 3 * 4 + (rest == 0 ? 0 : padding == Base64Padding::kPadded ? 4 : rest + 1);
}

// Writes exactly encoded_size(bytes.size(), padding) characters.
void encode_to(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, Base64Padding padding,
               char* out) {
  const std::string_view chars =
      alphabet == Base64Alphabet::kUrlSafe ? kUrlSafeChars : kStandardChars;
  const std::size_t full = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  const std::uint8_t* p = bytes.data();
  // Three bytes form one 24-bit number that is cut into four 6-bit indices. The bytes 4D 61 6E
  // give 19, 22, 5 and 46, which is "TWFu".
  for (std::size_t i = 0; i < full; ++i, p += 3, out += 4) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    out[0] = chars[(v >> 18) & 63];
    out[1] = chars[(v >> 12) & 63];
    out[2] = chars[(v >> 6) & 63];
    out[3] = chars[v & 63];
  }
  // The tail is shifted as if zero bytes followed it, so the unused low bits of its last character
  // are zero, as the decoder demands. The single byte 4D gives 19 and 16, so "TQ", or "TQ==" when
  // padded.
  if (rest != 0) {
    const std::uint32_t v =
        (std::uint32_t{p[0]} << 16) | (rest == 2 ? std::uint32_t{p[1]} << 8 : 0);
    *out++ = chars[(v >> 18) & 63];
    *out++ = chars[(v >> 12) & 63];
    if (rest == 2) *out++ = chars[(v >> 6) & 63];
    if (padding == Base64Padding::kPadded) {
      *out++ = '=';
      if (rest == 1) *out++ = '=';
    }
  }
}

// Checks the form and strips the padding; returns the decoded size.
Result<std::size_t> decoded_size(std::string_view& text, Base64Alphabet alphabet,
                                 Base64Padding padding) {
  // The padded form is whole quads, with one or two "=" closing the last one.
  if (padding == Base64Padding::kPadded) {
    // Empty text passes and decodes to no bytes.
    if (text.size() % 4 != 0) return fail(invalid_text(alphabet));
    // `text` is a reference, so the caller's view gets shorter too. At most two pad characters go;
    // a further one, as in "T===", stays in the text and is rejected by the table lookup.
    if (text.ends_with("=="))
      text.remove_suffix(2);
    else if (text.ends_with('='))
      text.remove_suffix(1);
  }
  const std::size_t rest = text.size() % 4;
  // One leftover character carries 6 bits, too few for a byte. Two give one byte and three give
  // two, hence `rest - 1` below.
  if (rest == 1) return fail(invalid_text(alphabet));
  return text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

// Decodes unpadded text (as decoded_size left it) into exactly its decoded size.
Result<void> decode_to(std::string_view text, Base64Alphabet alphabet, std::uint8_t* out) {
  const auto& table = alphabet == Base64Alphabet::kUrlSafe ? kUrlSafeTable : kStandardTable;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t full = text.size() / 4;
  const std::size_t rest = text.size() % 4;
  for (std::size_t i = 0; i < full; ++i, p += 4, out += 3) {
    const std::uint8_t a = table[p[0]], b = table[p[1]], c = table[p[2]], d = table[p[3]];
    // A single test covers four characters, since OR keeps the top bits of whichever one is
    // foreign.
    if ((a | b | c | d) & 0xC0)
      return fail(invalid_text(alphabet));  // kNotInAlphabet has the top bits set
    const std::uint32_t v =
        (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
  }
  if (rest != 0) {
    // With two characters left, `c` is 0, so it passes the alphabet test and adds no bits to the
    // value.
    const std::uint8_t a = table[p[0]], b = table[p[1]], c = rest == 3 ? table[p[2]] : 0;
    if ((a | b | c) & 0xC0) return fail(invalid_text(alphabet));
    const std::uint32_t v =
        (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
    // Bits of the last character below the final byte must be zero, or two
    // texts would decode to the same bytes.
    const std::uint32_t stray = rest == 2 ? (v & 0xFFFF) : (v & 0xFF);
    // "TQ" leaves the low 16 bits zero and decodes to 4D; "TR" would give the same byte but leaves
    // 0x1000 there, so it is refused.
    if (stray != 0) return fail(invalid_text(alphabet));
    out[0] = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) out[1] = static_cast<std::uint8_t>(v >> 8);
  }
  return ok();
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding) {
  // Sized in full first, because `encode_to` writes through the pointer and cannot grow the
  // string.
  std::string out(encoded_size(bytes.size(), padding), '\0');
  encode_to(bytes, alphabet, padding, out.data());
  return out;
}

SecretString encode_base64_secret(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                                  Base64Padding padding) {
  SecretString out;
  out.resize(encoded_size(bytes.size(), padding));
  encode_to(bytes, alphabet, padding, out.data());
  return out;
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding) {
  // `text` is this function's own copy of the view; `decoded_size` trims its padding here, and the
  // next line relies on that.
  std::vector<std::uint8_t> out(TRY(decoded_size(text, alphabet, padding)));
  TRY(decode_to(text, alphabet, out.data()));
  return out;
}

Result<SecretBytes> decode_base64_secret(std::string_view text, Base64Alphabet alphabet,
                                         Base64Padding padding) {
  // Trims the padding from the local view as well as giving the size, so it must come before
  // `decode_to`.
  SecretBytes out(TRY(decoded_size(text, alphabet, padding)));
  // On failure the partly decoded secret is released, and so wiped.
  TRY(decode_to(text, alphabet, out.data()));
  return out;
}

Result<std::vector<std::uint8_t>> decode_base64url_exact(std::string_view text,
                                                         std::size_t expected_length) {
  auto bytes = TRY(decode_base64(text, Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded));
  // Checked after decoding, so text that is both malformed and of the wrong length is reported as
  // invalid, not as non-canonical.
  if (bytes.size() != expected_length) return fail(std::string(kBase64urlNonCanonical));
  // The strict decoder admits only the canonical text, so this re-encoding
  // check cannot fail; it stays as the statement of what "exact" means.
  if (encode_base64url(bytes) != text) return fail(std::string(kBase64urlNonCanonical));
  return bytes;
}

}  // namespace tessaryn::crypto
