// The window tests that look at winlayer's windows from the X side: the
// shared fixture, with a client of the tests' own on the same server that
// reads what the server has and drives the pointer.
#pragma once

#include <memory>

#include "user_fixture.h"  // GoogleTest before Xlib's macros
#include "x_client.h"

namespace user_testing {

class XUserTest : public UserTest {
 protected:
  void SetUp() override {
    UserTest::SetUp();
    x_ = std::make_unique<XClient>();
  }

  std::unique_ptr<XClient> x_;
};

// winlayer's window handle is the X window's id.
inline Window Xid(HWND hwnd) { return static_cast<Window>(reinterpret_cast<uintptr_t>(hwnd)); }

}  // namespace user_testing
