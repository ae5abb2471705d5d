#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace vx {

// A streaming SHA-256 (OpenSSL EVP).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    // The digest in lower-case hexadecimal; call once, at the end.
    std::string hex();

  private:
    struct Deleter {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Deleter> context_;
};

// The SHA-256 of the text in lower-case hexadecimal.
std::string sha256Hex(std::string_view text);

// Whether two texts are equal, in a time that does not depend on where they differ.
bool equalConstantTime(std::string_view a, std::string_view b);

// `length` characters drawn from the 62 digits and ASCII letters with the system's
// cryptographic random source.
std::string randomNonce(size_t length);

}  // namespace vx
