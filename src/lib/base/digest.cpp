/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, either streaming through one context
 * or in one shot. It also compares texts in constant time by comparing their digests, and draws
 * random alphanumeric nonces from OpenSSL's random source.
 */
#include "base/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

#include <fmt/format.h>

namespace vx {

// Defined here so that the header needs only the forward-declared context type and not the OpenSSL
// headers.
void Sha256::Deleter::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
    EVP_DigestUpdate(context_.get(), data.data(), data.size());
}

// Finalises the context. SHA-256 yields 32 bytes, so the text is 64 hex characters, two per byte.
std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    std::string text;
    text.reserve(2 * static_cast<size_t>(length));
    for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
    return text;
}

std::string sha256Hex(std::string_view text) {
    Sha256 digest;
    digest.update(text);
    return digest.hex();
}

bool equalConstantTime(std::string_view a, std::string_view b) {
    // Digests of equal length, so that not even the length of a wrong guess shows.
    unsigned char left[EVP_MAX_MD_SIZE];
    unsigned char right[EVP_MAX_MD_SIZE];
    unsigned int leftLength = 0;
    unsigned int rightLength = 0;
    EVP_Digest(a.data(), a.size(), left, &leftLength, EVP_sha256(), nullptr);
    EVP_Digest(b.data(), b.size(), right, &rightLength, EVP_sha256(), nullptr);
    return leftLength == rightLength && CRYPTO_memcmp(left, right, leftLength) == 0;
}

// Each random byte is mapped to one character by its value modulo 62. A length of zero skips the
// random source and returns an empty string.
std::string randomNonce(size_t length) {
    static constexpr std::string_view kAlphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string bytes(length, '\0');
    if (length > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1) {
        // The system's random source is gone; nothing sensible can be signed without it.
        std::abort();
    }
    for (char& c : bytes) c = kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()];
    return bytes;
}

}  // namespace vx
