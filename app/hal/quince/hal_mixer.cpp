/*
 * Changes settings of the sound card in two ways. The setters for volumes, switches and
 * enumerations each hand a small write function to write_element, which does the lock, open,
 * search and close around it, so a setter keeps no ALSA state between calls. The volume by numeric
 * id goes another way: it walks the card's control list for the id, then opens the card again to
 * check the control's type and write it.
 */
#include "hal/quince/hal_mixer.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "io/hw_locks.h"

namespace {

constexpr const char* kCard = "default";
constexpr const char* kVolumeControl = "ostvol";
constexpr snd_mixer_selem_channel_id_t kBothChannels[] = {SND_MIXER_SCHN_FRONT_LEFT, SND_MIXER_SCHN_FRONT_RIGHT};

// One element write under the mixer lock: apply(elem) runs when the element
// is found. 0 found and written, 1 not found.
template <typename Apply>
int write_element(const char* name, Apply apply) {
  // The lock spans everything from open to close, and there is a single exit, so a return added in
  // between would leave it held.
  _Alsa_Mutex_IN();
  snd_mixer_t* mixer = nullptr;
  snd_mixer_elem_t* elem = nullptr;
  // A null handle after a failed open skips both the search and the close below.
  if (snd_mixer_open(&mixer, 0) < 0) mixer = nullptr;
  if (mixer) {
    // A failed attach or load leaves the element unfound.
    snd_mixer_attach(mixer, kCard);
    snd_mixer_selem_register(mixer, nullptr, nullptr);
    snd_mixer_load(mixer);
    snd_mixer_selem_id_t* sid;
    snd_mixer_selem_id_alloca(&sid);
    snd_mixer_selem_id_set_index(sid, 0);
    snd_mixer_selem_id_set_name(sid, name);
    elem = snd_mixer_find_selem(mixer, sid);
  }
  if (elem) {
    // The element belongs to the open mixer, so apply must run before the close; afterwards elem
    // is only compared with null.
    apply(elem);
  } else {
    std::printf("\033[1;33m snd_mixer_find_selem(%s) Fail \033[0m \n", name);
  }
  if (mixer) snd_mixer_close(mixer);
  _Alsa_Mutex_OUT();
  return elem ? 0 : 1;
}

}  // namespace

int Alsa_SetInputVolume(const char* name, long value) {
  return write_element(name, [&](snd_mixer_elem_t* e) {
    long min = 0, max = 0;
    snd_mixer_selem_get_capture_volume_range(e, &min, &max);
    for (auto ch : kBothChannels) snd_mixer_selem_set_capture_volume(e, ch, value);
    std::printf("\033[1;33m ALSA Input Set(%s)(%d) \033[0m \n", name, static_cast<int>(value));
  });
}

int Alsa_SetSwitch(const char* name, int value) {
  return write_element(name, [&](snd_mixer_elem_t* e) {
    for (auto ch : kBothChannels) snd_mixer_selem_set_capture_switch(e, ch, value);
    std::printf("\033[1;33m ALSA Output Set(%s)(%d) \033[0m \n", name, value);
  });
}

int Alsa_SetEnum(const char* name, unsigned item) {
  return write_element(name, [&](snd_mixer_elem_t* e) {
    for (auto ch : kBothChannels) snd_mixer_selem_set_enum_item(e, ch, item);
    std::printf("\033[1;33m ALSA Output Set(%s)(%d) \033[0m \n", name, static_cast<int>(item));
  });
}

int Alsa_SetOutputVolume(const char* name, long value) {
  return write_element(name, [&](snd_mixer_elem_t* e) {
    long min = 0, max = 0;
    snd_mixer_selem_get_playback_volume_range(e, &min, &max);
    for (auto ch : kBothChannels) snd_mixer_selem_set_playback_volume(e, ch, value);
    std::printf("\033[1;33m ALSA Output Set(%s)(%d) \033[0m \n", name, static_cast<int>(value));
  });
}

namespace {
// Writes front left alone, unlike the setters above, which loop over both channels.
int set_channel0_capture(const char* name, long value) {
  return write_element(name, [&](snd_mixer_elem_t* e) {
    long min = 0, max = 0;
    snd_mixer_selem_get_capture_volume_range(e, &min, &max);
    snd_mixer_selem_set_capture_volume(e, SND_MIXER_SCHN_FRONT_LEFT, value);
    std::printf("\033[1;33m ALSA Set(%s)(%d) \033[0m \n", name, static_cast<int>(value));
  });
}
}  // namespace

int SetAlsaADCPCMVolume(long value) { return set_channel0_capture("ADC PCM", value); }
int SetAlsaCaptureVolume(long value) { return set_channel0_capture("Capture", value); }

void SetAlsaSpkVolume(int) {}

// ---- volume control by numeric id -------------------------------------------------------

int volume_control_get_numid(void) {
  snd_hctl_t* hctl = nullptr;
  int err = snd_hctl_open(&hctl, kCard, 0);
  if (err < 0) {
    std::printf("Control %s open error: %s\n", kCard, snd_strerror(err));
    return err;
  }
  // The load fills the element list that the walk below needs. From here on each return has to
  // close the handle first.
  if ((err = snd_hctl_load(hctl)) < 0) {
    std::printf("Control %s local error: %s\n", kCard, snd_strerror(err));
    snd_hctl_close(hctl);
    return err;
  }
  snd_ctl_elem_id_t* id;
  snd_ctl_elem_id_alloca(&id);
  snd_ctl_elem_info_t* info;
  snd_ctl_elem_info_alloca(&info);
  for (snd_hctl_elem_t* e = snd_hctl_first_elem(hctl); e; e = snd_hctl_elem_next(e)) {
    if ((err = snd_hctl_elem_info(e, info)) < 0) {
      std::printf("Control %s snd_hctl_elem_info error: %s\n", kCard, snd_strerror(err));
      snd_hctl_close(hctl);
      return err;
    }
    snd_hctl_elem_get_id(e, id);
    // The first match ends the walk; an information error on an earlier element ends it too, with
    // that error.
    if (std::strcmp(snd_ctl_elem_id_get_name(id), kVolumeControl) != 0) continue;
    const int numid = static_cast<int>(snd_ctl_elem_id_get_numid(id));
    if (numid < 0)
      std::printf("ostvol control parameter numid search error!!");
    else
      std::printf("ostvol control numid = %d\n", numid);
    snd_hctl_close(hctl);
    return numid;
  }
  std::printf("ostvol control parameter numid search error!!");
  snd_hctl_close(hctl);
  return -1;
}

// Looks the id up on each call and keeps none; a failed lookup is returned before the card is
// opened here.
int hal_audio_mix_control_volume(int value) {
  const int numid = volume_control_get_numid();
  if (numid < 0) return numid;
  snd_ctl_t* ctl = nullptr;
  int err = snd_ctl_open(&ctl, kCard, 0);
  if (err < 0) return err;
  snd_ctl_elem_id_t* id;
  snd_ctl_elem_id_alloca(&id);
  snd_ctl_elem_id_set_numid(id, static_cast<unsigned>(numid));
  snd_ctl_elem_info_t* info;
  snd_ctl_elem_info_alloca(&info);
  // With only the id set, the query fills in the type and value count that decide the write below.
  snd_ctl_elem_info_set_id(info, id);
  if ((err = snd_ctl_elem_info(ctl, info)) < 0) {
    snd_ctl_close(ctl);
    return err;
  }
  // For example 130 becomes 100 and -5 becomes 0.
  const int gain = std::clamp(value, 0, 100);
  std::printf("volume gain : %d\n", gain);
  snd_ctl_elem_value_t* v;
  snd_ctl_elem_value_alloca(&v);
  snd_ctl_elem_value_set_id(v, id);
  const unsigned count = snd_ctl_elem_info_get_count(info);
  err = 0;
  // A control of another type is left alone and still yields 0. 128 is the number of integers an
  // element value can hold.
  if (snd_ctl_elem_info_get_type(info) == SND_CTL_ELEM_TYPE_INTEGER && count >= 1) {
    for (unsigned i = 0; i < std::min(count, 128u); ++i) snd_ctl_elem_value_set_integer(v, i, gain);
    err = snd_ctl_elem_write(ctl, v);
  }
  snd_ctl_close(ctl);
  // A successful write may return 1 for a changed value, which is turned into 0 here.
  return err < 0 ? err : 0;
}
