#include "emulator/cli/device_host.h"
#include "emulator/emulated_driver.h"

namespace qx17_emu {

// Through the same configuration record as the kernel-mode driver takes, so both refuse alike.
std::string PrepareDriver(const velk_emu& state) {
  velk_emu_config config;
  velk_emu_config_of(&state, &config);
  if (velk_emu_configure(&emulated_driver::Device(), &config, sizeof config) == 0) {
    return "the emulated driver refused its configuration";
  }
  return {};
}

std::string CollectDriver(velk_emu& state) {
  state = emulated_driver::Device();
  return {};
}

// Nothing outlives the process here.
std::string ReleaseDriver() {
  return {};
}

}  // namespace qx17_emu
