// The control interface of the board's sound card, an ALSA control plugin:
// the codec's mixer controls (mixer.h), their values in state/mixer, so that
// every process that opens the card sees one codec.
//
// Configuration (the sandbox's asound.conf):
//   ctl_type.ost { lib "<dir>/libasound_module_ctl_ost.so" }
//   ctl.!default { type ost root "<sandbox root>" }
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mixer.h"
#include "plugin_conf.h"

namespace sim::sound {
namespace {

// One open control handle. ALSA keeps using the ext inside it after open_card returns, so the
// object has to live until ctl_close deletes it.
struct Card {
  // Zeroed, so that the fields open_card does not set are 0 or null.
  snd_ctl_ext_t ext{};
  std::string root;
};

const std::string& root_of(snd_ctl_ext_t* ext) { return static_cast<Card*>(ext->private_data)->root; }

void ctl_close(snd_ctl_ext_t* ext) { delete static_cast<Card*>(ext->private_data); }

int ctl_elem_count(snd_ctl_ext_t*) { return static_cast<int>(kControls.size()); }

// A control's key is its index in kControls, and its numeric id is that index plus 1, since 0
// means "no id given". Offset 2 is listed as id 3, which ctl_find_elem turns back into key 2.
int ctl_elem_list(snd_ctl_ext_t*, unsigned int offset, snd_ctl_elem_id_t* id) {
  if (offset >= kControls.size()) return -EINVAL;
  snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
  snd_ctl_elem_id_set_name(id, kControls[offset].name);
  snd_ctl_elem_id_set_numid(id, offset + 1);
  return 0;
}

// By numeric id when the caller gives one, else by name.
snd_ctl_ext_key_t ctl_find_elem(snd_ctl_ext_t*, const snd_ctl_elem_id_t* id) {
  const unsigned int numid = snd_ctl_elem_id_get_numid(id);
  if (numid) return numid <= kControls.size() ? numid - 1 : SND_CTL_EXT_KEY_NOT_FOUND;
  // Names are looked up among mixer elements only, and no control has a second instance, so any
  // index but 0 finds nothing.
  if (snd_ctl_elem_id_get_interface(id) != SND_CTL_ELEM_IFACE_MIXER || snd_ctl_elem_id_get_index(id) != 0)
    return SND_CTL_EXT_KEY_NOT_FOUND;
  const int index = find_control(snd_ctl_elem_id_get_name(id));
  return index < 0 ? SND_CTL_EXT_KEY_NOT_FOUND : static_cast<snd_ctl_ext_key_t>(index);
}

// The type told here decides which of the integer and enumerated callbacks ALSA uses for the
// control.
int ctl_get_attribute(snd_ctl_ext_t*, snd_ctl_ext_key_t key, int* type, unsigned int* acc, unsigned int* count) {
  if (key >= kControls.size()) return -EINVAL;
  switch (kControls[key].type) {
    case ControlType::kInteger:
      *type = SND_CTL_ELEM_TYPE_INTEGER;
      break;
    case ControlType::kBoolean:
      *type = SND_CTL_ELEM_TYPE_BOOLEAN;
      break;
    case ControlType::kEnumerated:
      *type = SND_CTL_ELEM_TYPE_ENUMERATED;
      break;
  }
  *acc = SND_CTL_EXT_ACCESS_READWRITE;
  *count = kControls[key].count;
  return 0;
}

int ctl_get_integer_info(snd_ctl_ext_t*, snd_ctl_ext_key_t key, long* imin, long* imax, long* istep) {
  if (key >= kControls.size()) return -EINVAL;
  *imin = kControls[key].min;
  *imax = kControls[key].max;
  *istep = 1;
  return 0;
}

// The enumerated callbacks answer for kMic1Boost alone. Another enumerated control in kControls
// would need all four of them extended.
int ctl_get_enumerated_info(snd_ctl_ext_t*, snd_ctl_ext_key_t key, unsigned int* items) {
  if (key != kMic1Boost) return -EINVAL;
  *items = static_cast<unsigned int>(kBoostItems.size());
  return 0;
}

int ctl_get_enumerated_name(snd_ctl_ext_t*, snd_ctl_ext_key_t key, unsigned int item, char* name,
                            size_t name_max_len) {
  if (key != kMic1Boost || item >= kBoostItems.size()) return -EINVAL;
  // A name longer than the caller's buffer is cut and still ends in a null byte.
  std::snprintf(name, name_max_len, "%s", kBoostItems[item]);
  return 0;
}

// The values are read through read_mixer on each call, not kept in the Card, so what another
// process stored shows up here without any event.
int ctl_read_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
  if (key >= kControls.size()) return -EINVAL;
  const MixerValues v = read_mixer(root_of(ext));
  for (unsigned ch = 0; ch < kControls[key].count; ++ch) value[ch] = v[key][ch];
  return 0;
}

int ctl_read_enumerated(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int* items) {
  if (key != kMic1Boost) return -EINVAL;
  const MixerValues v = read_mixer(root_of(ext));
  for (unsigned ch = 0; ch < kControls[key].count; ++ch) items[ch] = static_cast<unsigned int>(v[key][ch]);
  return 0;
}

// The result of write_control goes back to ALSA as it is; a negative one means an error there.
int ctl_write_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
  return write_control(root_of(ext), key, value);
}

int ctl_write_enumerated(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int* items) {
  if (key != kMic1Boost) return -EINVAL;
  // write_control takes longs, so the unsigned items are widened first. A control's count must not
  // exceed kMaxChannels, the size of this array.
  long values[kMaxChannels] = {};
  for (unsigned ch = 0; ch < kControls[key].count; ++ch) values[ch] = items[ch];
  return write_control(root_of(ext), key, values);
}

// The card sends no change events: nothing else changes its values.
int ctl_read_event(snd_ctl_ext_t*, snd_ctl_elem_id_t*, unsigned int*) { return -EAGAIN; }

// Built on the first call and shared by all open cards. ALSA keeps the pointer, so the table has
// to outlive each handle; callbacks not set here stay null.
const snd_ctl_ext_callback_t* callbacks() {
  static const snd_ctl_ext_callback_t table = [] {
    snd_ctl_ext_callback_t t{};
    t.close = ctl_close;
    t.elem_count = ctl_elem_count;
    t.elem_list = ctl_elem_list;
    t.find_elem = ctl_find_elem;
    t.get_attribute = ctl_get_attribute;
    t.get_integer_info = ctl_get_integer_info;
    t.get_enumerated_info = ctl_get_enumerated_info;
    t.get_enumerated_name = ctl_get_enumerated_name;
    t.read_integer = ctl_read_integer;
    t.read_enumerated = ctl_read_enumerated;
    t.write_integer = ctl_write_integer;
    t.write_enumerated = ctl_write_enumerated;
    t.read_event = ctl_read_event;
    return t;
  }();
  return &table;
}

void copy_name(char* to, size_t size, const char* text) { std::snprintf(to, size, "%s", text); }

// The configuration is checked before anything is allocated, so a bad one needs no clean-up.
// *handlep is set on success only.
int open_card(snd_ctl_t** handlep, const char* name, snd_config_t* conf, int mode) {
  std::string root;
  if (const int err = plugin_root(conf, &root); err < 0) return err;
  auto* card = new Card;
  card->root = root;
  snd_ctl_ext_t& ext = card->ext;
  // snd_ctl_ext_create checks this against the versions it supports, so it has to be set before
  // the call.
  ext.version = SND_CTL_EXT_VERSION;
  ext.card_idx = 0;
  copy_name(ext.id, sizeof ext.id, "ost");
  copy_name(ext.driver, sizeof ext.driver, "ost");
  copy_name(ext.name, sizeof ext.name, "ost");
  copy_name(ext.longname, sizeof ext.longname, "ost board sound card");
  copy_name(ext.mixername, sizeof ext.mixername, "ost codec");
  // No descriptor to wait on, in keeping with ctl_read_event, which has no events to give.
  ext.poll_fd = -1;
  ext.callback = callbacks();
  // The way back from ext to its Card, on which root_of and ctl_close rely.
  ext.private_data = card;
  const int err = snd_ctl_ext_create(&ext, name, mode);
  if (err < 0) {
    // No handle came into being, so ctl_close will not run and the card has to be freed here.
    delete card;
    return err;
  }
  *handlep = ext.handle;
  return 0;
}

}  // namespace
}  // namespace sim::sound

extern "C" {
#pragma GCC visibility push(default)
// The macro declares the entry point that ALSA looks up by the type name "ost". Its parameter root
// is the top of ALSA's configuration tree, not the sandbox root, which plugin_root takes from
// conf.
SND_CTL_PLUGIN_DEFINE_FUNC(ost) {
  (void)root;
  return sim::sound::open_card(handlep, name, conf, mode);
}
// Adds the version symbol ALSA expects beside the entry point. Both need default visibility to be
// found in the loaded library.
SND_CTL_PLUGIN_SYMBOL(ost)
#pragma GCC visibility pop
}
