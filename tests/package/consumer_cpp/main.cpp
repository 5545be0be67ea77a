// A C++ host: the flat interface, and the class itself, also derived from.
#include <halvic.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

int failures = 0;

void Expect(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "failed: %s\n", what);
  ++failures;
}

// A host's own client: the library releases it through the base class.
class CountingClient : public Halvic_Stub {
 public:
  explicit CountingClient(int* destroyed) : destroyed_(destroyed) {}
  ~CountingClient() override { ++*destroyed_; }

 private:
  void OnFrameData(void*, uint32_t) override {}
  int* destroyed_;
};

}  // namespace

int main() {
  Halvic_Stub* stub = Halvic_Create();
  Expect(stub != nullptr, "Halvic_Create gives a client");
  if (stub == nullptr) return 1;
  // GBK for "invalid URI".
  Expect(std::strcmp(Halvic_GetErrorMessage(ERR_INVALID_URI),
                     "\xCE\xDE\xD0\xA7"
                     "URI") == 0,
         "Halvic_GetErrorMessage(3) is the GBK text for an invalid URI");
  Expect(!Halvic_IsConnected(stub), "a new client is not connected");
  Halvic_Destroy(stub);

  Halvic_Stub direct;
  HALVIC_StreamType type = HALVIC_STREAM_FILE;
  Expect(!direct.IsConnected(), "a client made by the host is not connected");
  Expect(direct.GetStreamType(&type) == ERR_CONNECT, "GetStreamType unconnected gives ERR_CONNECT");
  Expect(type == HALVIC_STREAM_FILE, "GetStreamType unconnected leaves the variable alone");
  Expect(direct.GetStreamDetail() == nullptr, "no detail before connecting");

  int destroyed = 0;
  {
    std::unique_ptr<Halvic_Stub> derived = std::make_unique<CountingClient>(&destroyed);
    // Needs the class's typeinfo from the library.
    Expect(dynamic_cast<CountingClient*>(derived.get()) != nullptr, "the derived client is known");
    Expect(derived->Play() == ERR_OK && derived->Pause() == ERR_OK, "Play and Pause give 0");
  }
  Expect(destroyed == 1, "a derived client is destroyed whole through the base class");
  return failures == 0 ? 0 : 1;
}
