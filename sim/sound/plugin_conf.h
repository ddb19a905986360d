// The one field both plugins take from their definition in the sandbox's
// asound.conf: the sandbox root, where the card keeps its state.
#pragma once

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace sim::sound {

// 0 with *root set, or -EINVAL (with ALSA's error line) for an unknown
// field or a definition without a root.
inline int plugin_root(snd_config_t* conf, std::string* root) {
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (!std::strcmp(id, "comment") || !std::strcmp(id, "type") || !std::strcmp(id, "hint")) continue;
    const char* value;
    if (!std::strcmp(id, "root") && snd_config_get_string(n, &value) == 0) {
      *root = value;
      continue;
    }
    SNDERR("ost: unknown or bad field %s", id);
    return -EINVAL;
  }
  if (root->empty()) {
    SNDERR("ost: no sandbox root given");
    return -EINVAL;
  }
  return 0;
}

}  // namespace sim::sound
