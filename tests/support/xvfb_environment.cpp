// One private X server for the whole test executable: compiled into each
// test executable that needs a display.
#include <gtest/gtest.h>

#include <memory>

#include "xvfb.h"

namespace {

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    display_ = std::make_unique<testing_support::ScopedXvfbDisplay>();
    ASSERT_FALSE(display_->server().display().empty()) << display_->server().error();
  }
  void TearDown() override { display_.reset(); }

 private:
  std::unique_ptr<testing_support::ScopedXvfbDisplay> display_;
};

const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

}  // namespace
