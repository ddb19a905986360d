// The card's control interface: the codec's mixer controls on card
// "default", as the recorder and the mixer tool find them, kept in
// state/mixer.
#include <gtest/gtest.h>

#include <fstream>

#include "sandbox/sandbox.h"
#include "sound_fixture.h"

namespace {

// Holds one control handle, ctl_, open for the whole test. The read and write helpers use it
// unless a test hands them a second handle.
class CardMixer : public SoundCardTest {
 protected:
  void SetUp() override {
    SoundCardTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so without this check
    // the card would be opened on a half-made sandbox.
    if (HasFatalFailure()) return;
    ASSERT_EQ(snd_ctl_open(&ctl_, "default", 0), 0);
  }
  void TearDown() override {
    // The handle is still null when SetUp stopped early. It is closed before the base teardown,
    // which frees libasound's global configuration.
    if (ctl_) snd_ctl_close(ctl_);
    SoundCardTest::TearDown();
  }

  // Element information by name.
  int info(const std::string& name, snd_ctl_elem_info_t* i) {
    snd_ctl_elem_info_set_interface(i, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_info_set_name(i, name.c_str());
    return snd_ctl_elem_info(ctl_, i);
  }

  // Writes the values of the element with this numeric id (only the id set,
  // as the volume control by id does).
  int write_numid(unsigned numid, std::vector<long> values, snd_ctl_t* ctl = nullptr) {
    // Returns the result of the write: 1 when a value changed, 0 when the control already held
    // these values, a negative error when refused. The alloca macro zeroes the structure, so a
    // channel left out of values is sent as 0.
    snd_ctl_elem_value_t* v;
    snd_ctl_elem_value_alloca(&v);
    snd_ctl_elem_value_set_numid(v, numid);
    for (size_t ch = 0; ch < values.size(); ++ch) snd_ctl_elem_value_set_integer(v, static_cast<unsigned>(ch), values[ch]);
    return snd_ctl_elem_write(ctl ? ctl : ctl_, v);
  }
  std::vector<long> read_numid(unsigned numid, unsigned count, snd_ctl_t* ctl = nullptr) {
    snd_ctl_elem_value_t* v;
    snd_ctl_elem_value_alloca(&v);
    snd_ctl_elem_value_set_numid(v, numid);
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. A failed read
    // marks the test failed, and count entries still come back.
    EXPECT_EQ(snd_ctl_elem_read(ctl ? ctl : ctl_, v), 0);
    std::vector<long> values;
    for (unsigned ch = 0; ch < count; ++ch) values.push_back(snd_ctl_elem_value_get_integer(v, ch));
    return values;
  }

  // The numeric id of "ostvol", found as the recorder finds it: walking the
  // high-level control interface of "default".
  static unsigned ostvol_numid() {
    snd_hctl_t* hctl;
    EXPECT_EQ(snd_hctl_open(&hctl, "default", 0), 0);
    // The handle has no elements to walk until they are loaded.
    EXPECT_EQ(snd_hctl_load(hctl), 0);
    // 0 means not found, since ALSA numbers controls from 1. The first match makes it nonzero and
    // ends the walk.
    unsigned numid = 0;
    snd_ctl_elem_id_t* id;
    snd_ctl_elem_id_alloca(&id);
    snd_ctl_elem_info_t* i;
    snd_ctl_elem_info_alloca(&i);
    for (snd_hctl_elem_t* e = snd_hctl_first_elem(hctl); e && !numid; e = snd_hctl_elem_next(e)) {
      EXPECT_EQ(snd_hctl_elem_info(e, i), 0);
      snd_hctl_elem_get_id(e, id);
      if (std::string(snd_ctl_elem_id_get_name(id)) == "ostvol") numid = snd_ctl_elem_id_get_numid(id);
    }
    // Closing frees the elements; numid is a plain copy and outlives them.
    snd_hctl_close(hctl);
    return numid;
  }

  snd_ctl_t* ctl_ = nullptr;
};

// One expected control. power_on holds for each of the count channels. For an enumeration max is
// the number of items, so 8 allows items 0 to 7, and min is not compared.
struct ElementCase {
  const char* name;
  snd_ctl_elem_type_t type;
  unsigned count;
  long min, max;  // items for an enumeration
  long power_on;
};

TEST_F(CardMixer, CodecControlsHaveTheirNamesTypesRangesAndPowerOnValues) {
  const ElementCase cases[] = {
      {"Capture Volume", SND_CTL_ELEM_TYPE_INTEGER, 1, 0, 127, 127},
      {"ADC PCM Capture Volume", SND_CTL_ELEM_TYPE_INTEGER, 2, 0, 127, 127},
      {"RECMIXL Mixer MIC1 Capture Switch", SND_CTL_ELEM_TYPE_BOOLEAN, 1, 0, 1, 1},
      {"RECMIXR Mixer MIC1 Capture Switch", SND_CTL_ELEM_TYPE_BOOLEAN, 1, 0, 1, 1},
      {"MIC1 Boost", SND_CTL_ELEM_TYPE_ENUMERATED, 2, 0, 8, 0},
      {"ostvol", SND_CTL_ELEM_TYPE_INTEGER, 2, 0, 160, 100},
  };
  snd_ctl_elem_info_t* i;
  snd_ctl_elem_info_alloca(&i);
  for (const ElementCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(info(c.name, i), 0);
    EXPECT_EQ(snd_ctl_elem_info_get_type(i), c.type);
    EXPECT_EQ(snd_ctl_elem_info_get_count(i), c.count);
    EXPECT_TRUE(snd_ctl_elem_info_is_readable(i) && snd_ctl_elem_info_is_writable(i));
    if (c.type == SND_CTL_ELEM_TYPE_ENUMERATED) {
      EXPECT_EQ(snd_ctl_elem_info_get_items(i), static_cast<unsigned>(c.max));
    } else if (c.type == SND_CTL_ELEM_TYPE_INTEGER) {
      EXPECT_EQ(snd_ctl_elem_info_get_min(i), c.min);
      EXPECT_EQ(snd_ctl_elem_info_get_max(i), c.max);
    }
    snd_ctl_elem_value_t* v;
    // Allocated inside the loop so that each control starts from a zeroed structure; the stack
    // memory is held until the test returns.
    snd_ctl_elem_value_alloca(&v);
    snd_ctl_elem_value_set_interface(v, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_value_set_name(v, c.name);
    ASSERT_EQ(snd_ctl_elem_read(ctl_, v), 0);
    // The values sit in a union, so an enumeration needs its own getter. The cast to long gives
    // both branches one type.
    for (unsigned ch = 0; ch < c.count; ++ch)
      EXPECT_EQ(c.type == SND_CTL_ELEM_TYPE_ENUMERATED ? long(snd_ctl_elem_value_get_enumerated(v, ch))
                                                       : snd_ctl_elem_value_get_integer(v, ch),
                c.power_on);
  }
  EXPECT_NE(info("Master Playback Volume", i), 0) << "the codec has no other controls";
}

TEST_F(CardMixer, SimpleElementsAreTheOnesTheRecorderWrites) {
  snd_mixer_t* mixer;
  ASSERT_EQ(snd_mixer_open(&mixer, 0), 0);
  ASSERT_EQ(snd_mixer_attach(mixer, "default"), 0);
  // The order matters: the simple element class has to be registered before the load, which builds
  // the elements that find looks up.
  ASSERT_EQ(snd_mixer_selem_register(mixer, nullptr, nullptr), 0);
  ASSERT_EQ(snd_mixer_load(mixer), 0);
  auto find = [&](const char* name) {
    snd_mixer_selem_id_t* id;
    snd_mixer_selem_id_alloca(&id);
    snd_mixer_selem_id_set_name(id, name);
    snd_mixer_selem_id_set_index(id, 0);
    return snd_mixer_find_selem(mixer, id);
  };
  // Simple elements go by the control name without its volume or switch ending: "ADC PCM Capture
  // Volume" is found as "ADC PCM" with a capture volume.
  for (const char* name : {"Capture", "ADC PCM"}) {
    snd_mixer_elem_t* e = find(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_TRUE(snd_mixer_selem_has_capture_volume(e)) << name;
  }
  for (const char* name : {"RECMIXL Mixer MIC1", "RECMIXR Mixer MIC1"}) {
    snd_mixer_elem_t* e = find(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_TRUE(snd_mixer_selem_has_capture_switch(e)) << name;
  }
  snd_mixer_elem_t* boost = find("MIC1 Boost");
  ASSERT_NE(boost, nullptr);
  ASSERT_TRUE(snd_mixer_selem_is_enumerated(boost));
  EXPECT_EQ(snd_mixer_selem_get_enum_items(boost), 8);
  // The microphone gain path sets both channels of the boost and the ADC.
  for (auto ch : {SND_MIXER_SCHN_FRONT_LEFT, SND_MIXER_SCHN_FRONT_RIGHT}) {
    // Items count from 0, so 7 is the last of the eight.
    EXPECT_GE(snd_mixer_selem_set_enum_item(boost, ch, 7), 0);
    EXPECT_GE(snd_mixer_selem_set_capture_volume(find("ADC PCM"), ch, 100), 0);
  }
  EXPECT_EQ(find("Master"), nullptr);
  snd_mixer_close(mixer);
  const std::string state = slurp(host("/state/mixer"));
  // The newline in the pattern pins the end of the value, so a line such as "7,70" would not
  // match.
  EXPECT_NE(state.find("MIC1 Boost=7,7\n"), std::string::npos) << state;
  EXPECT_NE(state.find("ADC PCM Capture Volume=100,100\n"), std::string::npos) << state;
}

TEST_F(CardMixer, OstvolIsFoundAndWrittenByItsNumericId) {
  const unsigned numid = ostvol_numid();
  ASSERT_NE(numid, 0u);
  snd_ctl_elem_info_t* i;
  snd_ctl_elem_info_alloca(&i);
  snd_ctl_elem_info_set_numid(i, numid);
  ASSERT_EQ(snd_ctl_elem_info(ctl_, i), 0);
  EXPECT_STREQ(snd_ctl_elem_info_get_name(i), "ostvol");
  EXPECT_EQ(snd_ctl_elem_info_get_type(i), SND_CTL_ELEM_TYPE_INTEGER);
  // Power-on leaves 100 in both channels, so 150 is a change and gives 1; the same write again
  // gives 0.
  EXPECT_EQ(write_numid(numid, {150, 150}), 1);
  EXPECT_EQ(read_numid(numid, 2), (std::vector<long>{150, 150}));
  EXPECT_EQ(write_numid(numid, {150, 150}), 0) << "no change";
  // 161 is one above the maximum of 160. The read that follows shows that a refused write leaves
  // 150 in place and is not clamped to 160.
  EXPECT_EQ(write_numid(numid, {161, 161}), -EINVAL) << "outside the range";
  EXPECT_EQ(read_numid(numid, 2), (std::vector<long>{150, 150}));
  EXPECT_NE(write_numid(numid + 100, {1, 1}), 0) << "no such control";
}

TEST_F(CardMixer, ValuesAreSharedThroughTheStateFileAndResetAtBoot) {
  const unsigned numid = ostvol_numid();
  snd_ctl_t* other;
  ASSERT_EQ(snd_ctl_open(&other, "default", 0), 0);
  // Written through one handle and read through the other, with different channel values so that
  // swapped channels would show.
  EXPECT_EQ(write_numid(numid, {40, 60}, other), 1);
  EXPECT_EQ(read_numid(numid, 2), (std::vector<long>{40, 60})) << "another open sees the value";
  snd_ctl_close(other);
  const std::string state = slurp(host("/state/mixer"));
  EXPECT_NE(state.find("ostvol=40,60\n"), std::string::npos) << state;
  // This test never writes the switch, so its line shows that one write stores the untouched
  // controls too, at their power-on values.
  EXPECT_NE(state.find("RECMIXL Mixer MIC1 Capture Switch=1\n"), std::string::npos) << state;

  // A hand-edited file is read as it stands, clamped to the ranges.
  std::ofstream(host("/state/mixer")) << "Capture Volume=300\nostvol=7,8\nbogus=1\n";
  snd_ctl_elem_value_t* v;
  snd_ctl_elem_value_alloca(&v);
  snd_ctl_elem_value_set_interface(v, SND_CTL_ELEM_IFACE_MIXER);
  snd_ctl_elem_value_set_name(v, "Capture Volume");
  // ctl_ was opened before the file was edited, so the new values must come from the file at read
  // time. 300 is cut to the maximum of 127, while 7 and 8 are in range and stay.
  ASSERT_EQ(snd_ctl_elem_read(ctl_, v), 0);
  EXPECT_EQ(snd_ctl_elem_value_get_integer(v, 0), 127);
  EXPECT_EQ(read_numid(numid, 2), (std::vector<long>{7, 8}));

  // The codec powers up at its reset values at the next boot.
  std::string error;
  ASSERT_EQ(sim::sandbox::prepare_boot({root_, ""}, &error), 0) << error;
  // The same handle stays open across the boot and now reads 100 where it read 7 and 8.
  EXPECT_EQ(read_numid(numid, 2), (std::vector<long>{100, 100}));
}

}  // namespace
