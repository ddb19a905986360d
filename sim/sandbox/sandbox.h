// The sandbox root: a folder that is the board's file system on the host.
//
// Per boot, as on a real board, dev/, proc/, sys/ and tmpdir/ are laid anew
// and the program files in nand1/ are refreshed from the build image; the
// card (mnt/SD0/), the user files of nand1/ and state/ persist.
#pragma once

#include <string>

namespace sim::sandbox {

struct Layout {
  std::string root;
  // Folder whose files are copied over nand1/ at every boot (modules, tools,
  // prompts, image packs); empty for none.
  std::string program_image;
  // The codec a sandbox without a board configuration gets
  // ("codec=<name>" in state/board.conf, which then persists); empty: none
  // is written, and the codec kit takes its model.
  std::string codec{};
};

// Creates the persistent parts where missing and lays the per-boot parts
// anew. Returns 0, or -1 with a message in *error.
int prepare_boot(const Layout& layout, std::string* error);

// Removes the whole sandbox, card and state included.
int wipe(const std::string& root, std::string* error);

}  // namespace sim::sandbox
