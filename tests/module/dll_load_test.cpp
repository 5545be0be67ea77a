// Loading Halvic.dll the way a host does: the load succeeds where Windows Sockets 2.2 starts,
// leaves the socket layer unstarted, and the flat interface is reachable by plain names.
#include <winsock2.h>

// winsock2.h first: windows.h would otherwise bring the old socket header.
#include <windows.h>

#include <gtest/gtest.h>

#include "dll_under_test.h"
#include "halvic.h"

namespace halvic {
namespace {

// No start of the socket layer is in force in this process: a socket cannot be made.
bool SocketLayerStarted() {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) {
    closesocket(s);
    return true;
  }
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  return false;
}

template <typename Function>
Function Lookup(HMODULE module, const char* name) {
  // GetProcAddress's generic result is cast to the function's real type, as every host does.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

TEST(DllLoad, LoadsWithoutLeavingTheSocketLayerStarted) {
  ASSERT_FALSE(SocketLayerStarted()) << "this test needs a process that never started sockets";

  const HMODULE module = LoadLibraryA(test::DllUnderTest().c_str());
  ASSERT_NE(module, nullptr) << test::DllUnderTest() << ": error " << GetLastError();
  EXPECT_FALSE(SocketLayerStarted());
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(DllLoad, FlatInterfaceIsReachableByPlainNames) {
  const HMODULE module = LoadLibraryA(test::DllUnderTest().c_str());
  ASSERT_NE(module, nullptr) << test::DllUnderTest() << ": error " << GetLastError();

  for (const char* name :
       {"Halvic_Create", "Halvic_SetCallback", "Halvic_SetAutoDestroy", "Halvic_QueryStreamInfo",
        "Halvic_ConnectByURI", "Halvic_IsConnected", "Halvic_GetStreamType",
        "Halvic_GetStreamDetail", "Halvic_AskForNextFrames", "Halvic_SetPos", "Halvic_Play",
        "Halvic_Pause", "Halvic_Disconnect", "Halvic_Destroy", "Halvic_GetErrorMessage"}) {
    EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
  }

  const auto create = Lookup<decltype(&Halvic_Create)>(module, "Halvic_Create");
  const auto is_connected = Lookup<decltype(&Halvic_IsConnected)>(module, "Halvic_IsConnected");
  const auto destroy = Lookup<decltype(&Halvic_Destroy)>(module, "Halvic_Destroy");
  ASSERT_NE(create, nullptr);
  ASSERT_NE(is_connected, nullptr);
  ASSERT_NE(destroy, nullptr);
  Halvic_Stub* stub = create();
  ASSERT_NE(stub, nullptr);
  EXPECT_FALSE(is_connected(stub));
  destroy(stub);

  EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
}  // namespace halvic
