/*
 * Wraps an OpenSSL digest context that is set up on construction, fed by Update and closed by
 * HexDigest.
 */
#include "tool/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace halvic::tool {

// Keeps the OpenSSL type out of the header; the destructor must be defined where this type is
// complete.
struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr ||
      EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(state_->context);
}

void Sha256::Update(const void* data, std::size_t length) {
  EVP_DigestUpdate(state_->context, data, length);
}

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest, &length);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte goes first: 0xa7 gives "a7", and 32 digest bytes give 64
    // characters.
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 15]);
  }
  return text;
}

}  // namespace halvic::tool
