// A sandbox whose card files answer as the card model says (removed,
// unmounted, read-only), with mount, umount and statfs on the model.
#pragma once

#include "card/card_model.h"
#include "sandbox_fixture.h"

class CardSandboxTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    sim::card::install();
  }
  void TearDown() override {
    sim::card::uninstall();
    SandboxTest::TearDown();
  }
};
