/*
 * Pulls a whole stream through one reused buffer and counts its bytes, closing the handle on
 * return and throw alike.
 */
#include "stream_runs.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "halvic_stream.h"

namespace bench {

std::uint64_t StreamFetch(const std::string& uri, std::uint32_t read_size) {
  std::int32_t code = ERR_OK;
  const std::unique_ptr<Halvic_Stream, void (*)(Halvic_Stream*)> stream(
      Halvic_StreamOpen(uri.c_str(), 0, &code), &Halvic_StreamClose);
  if (stream == nullptr) {
    throw std::runtime_error("cannot open " + uri + ": " + Halvic_StreamResultName(code));
  }
  std::vector<unsigned char> buffer(read_size);
  std::uint64_t bytes = 0;
  for (;;) {
    std::uint32_t got = 0;
    code = Halvic_StreamRead(stream.get(), buffer.data(), read_size, &got);
    if (code != ERR_OK) {
      throw std::runtime_error("a stream read failed after " + std::to_string(bytes) +
                               " bytes: " + Halvic_StreamResultName(code));
    }
    // Only a successful read of zero bytes ends the loop; a short one is just added. Reads of
    // 4096, 1000 and 0 bytes return 5096.
    if (got == 0) return bytes;
    bytes += got;
  }
}

}  // namespace bench
