// A fresh sandbox with the board's devices at power-on, and helpers to reach
// the register model the way the board's other parts do.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "devices/board_devices.h"
#include "devices/gpio_model.h"
#include "devices/soc_registers.h"
#include "sandbox_fixture.h"

class BoardTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    sim::devices::install_board_devices();
  }
  void TearDown() override {
    for (int id : listeners_) sim::devices::remove_gpio_listener(id);
    SandboxTest::TearDown();
  }

  // Records the driven lines' changes from now on.
  void watch_lines() {
    listeners_.push_back(sim::devices::on_gpio_change([this](int port, int pin, int level) {
      seen_.push_back({port, pin, level});
    }));
  }

  static uint32_t gpio_word(int port, int word) {
    return sim::devices::read_register(sim::devices::kGpioBlock + 64u * port + 4u * word);
  }
  static void set_gpio_word(int port, int word, uint32_t value) {
    sim::devices::write_register(sim::devices::kGpioBlock + 64u * port + 4u * word, value);
  }
  // The 4-bit function field of a line.
  static uint32_t function_of(int port, int pin) {
    return (gpio_word(port, 12 + pin / 8) >> ((pin % 8) * 4)) & 0xFu;
  }

  // Ends a death-test child: its output reaches the parent, its sandbox goes.
  [[noreturn]] void end_child(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    SandboxTest::TearDown();
    ::_exit(code);
  }

  std::vector<sim::devices::LineChange> seen_;

 private:
  std::vector<int> listeners_;
};
