// The board-support base: reserved regions, frame hooks, codec manager
// words, GPIO pins and the I2C core, exported to every module as the
// kernel's own.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "bsp/bsp.h"
#include "bsp/display.h"
#include "camera/capture.h"
#include "hostk/hostk.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "../../hostk/src/internal.h"

#include "linux/types.h"
#include "linux/wait.h"
#include "asm/page.h"
#include "linux/gpio.h"
#include "linux/i2c.h"
#include "linux/slab.h"
#include <mach/ost_frame.h>
#include <mach/ost_gpio.h>
#include <mach/ost_pmap.h>
#include <mach/ost_vpu.h>

using namespace hostk::detail;

namespace hostk::bsp {
namespace {

// The board's reserved memory. "fb_jpeg" sits where the recorder looks for it
// when it cannot read the table. Sizes cover the panel (480x320) and the
// largest pictures the paths carry.
const std::vector<Region> kRegions = {
    {"enc_stream", 0x80000000u, 0x2D00000u},
    {"fb_video", 0x82D00000u, 0x300000u},
    {"fb_scale", 0x83000000u, 0x400000u},
    {"fb_g2d0", 0x83400000u, 0x400000u},
    {"cap_video", 0x84400000u, 0x7A00000u},  // the four capture paths' frame buffers
    {"dec_stream", 0x8BE00000u, 0x500000u},  // the decoder's stream buffer
    {"fb_jpeg", 0x8C600000u, 0x800000u},
    {"cap_jpeg", 0x8CE00000u, 0x1000000u},  // the capture paths' JPEG copies
};
// Codec manager buffers, outside the reserved regions.
constexpr uint32_t kBitWork = 0x83800000u;        // 1 MiB
// The codec buffers lie back to back: 0x83900000 + 4 MiB = 0x83D00000, + 4 MiB = 0x84100000, + 64
// KiB = 0x84110000, and the last one ends at 0x84210000, below cap_video at 0x84400000. Growing
// one means moving those after it.
constexpr uint32_t kFrameBuffer0 = 0x83900000u;   // 4 MiB each
constexpr uint32_t kFrameBuffer1 = 0x83D00000u;
constexpr uint32_t kSpsPps = 0x84100000u;         // 64 KiB
constexpr uint32_t kMotion = 0x84110000u;         // 1 MiB

// Guards the handlers, codec bookkeeping, pins and I2C sets below, but not the exported hooks and
// codec words, which modules access directly. It isn't recursive, so callbacks run after it is
// released.
std::mutex g_lock;
std::function<void(const queue_unit&)> g_free[4];
int g_alive[8], g_closed[8];
// A set_vpu_close to fail: after this many more calls succeed, with this result.
unsigned g_close_fail_after;
// Nonzero means a failure is planned; 0 means none, whatever the counter holds.
int g_close_fail_result;

struct Pin {
  bool requested = false;
  bool output = false;
  // -1 until the pin is first driven. gpio_level reports that as it is, while hostk_gpio_get_value
  // reads it as 0.
  int level = -1;
};
std::map<unsigned, Pin> g_pins;

struct Bus {
  struct i2c_adapter adapter{};
  std::function<int(std::vector<I2cMessage>&)> handler;
};
constexpr int kBuses = 3;
Bus g_buses[kBuses];
std::set<struct i2c_driver*> g_drivers;
// Clients are allocated in hostk_i2c_new_device and freed in hostk_i2c_unregister_device; the set
// only tracks them.
std::set<struct i2c_client*> g_clients;

// The exported codec words are 32 bits wide, so the kernel address is cut to 32 bits. It is usable
// only if the physical memory is mapped below 4 GiB in this process.
uint32_t kva(uint32_t phys) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hostk_phys_to_virt(phys))); }

bool matches(struct i2c_driver* d, struct i2c_client* c, const struct i2c_device_id** id) {
  // The table ends at an entry with an empty name. If no entry fits, the driver's own name is
  // tried, and a match there leaves *id null, so a probe function must be ready for a null id.
  for (auto* e = d->id_table; e && e->name[0]; ++e)
    if (std::strcmp(e->name, c->name) == 0) {
      *id = e;
      return true;
    }
  *id = nullptr;
  return d->driver.name && std::strcmp(d->driver.name, c->name) == 0;
}

void probe(struct i2c_driver* d, struct i2c_client* c) {
  const struct i2c_device_id* id;
  // A client has one driver at a time, so a bound one is skipped. If probe returns nonzero the
  // client stays unbound and another driver may still take it.
  if (c->dev.driver || !matches(d, c, &id)) return;
  if (d->probe && d->probe(c, id) != 0) return;
  c->dev.driver = &d->driver;
  // Remembers the driver for the two removal paths, which find it through this field.
  c->hostk_private = d;
}

int push(ost_enc_push_t hook, queue_unit* f) {
  if (!hook) return -1;
  // Lasts until the hook has returned, so the whole hook runs as interrupt context. Without a hook
  // nothing runs and the frame is answered with -1.
  hostk::IrqScope irq;
  return hook(f);
}
int push(ost_disp_push_t hook, mux_queue_unit* f) {
  if (!hook) return -1;
  hostk::IrqScope irq;
  return hook(f);
}

void free_frame(int ch, struct queue_unit* f) {
  std::function<void(const queue_unit&)> h;
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Copied under the lock and called outside it, so a handler may itself call set_free_handler
    // or other functions here that take g_lock.
    h = g_free[ch];
  }
  if (h && f) h(*f);
}

}  // namespace
}  // namespace hostk::bsp

using namespace hostk::bsp;

// ============================ exports ============================
extern "C" {

// Null until a module stores its function here. The push functions read them at each call, so
// setting or clearing one takes effect with the next frame.
ost_enc_push_t hostk_fcn_ost_enc_push0, hostk_fcn_ost_enc_push1, hostk_fcn_ost_enc_push2, hostk_fcn_ost_enc_push3;
ost_disp_push_t hostk_fcn_ost_live_push0, hostk_fcn_ost_live_push1, hostk_fcn_ost_live_push2,
    hostk_fcn_ost_live_push3;
ost_disp_push_t hostk_fcn_ost_dec_push;
ost_disp_push_t hostk_fcn_ost_jpeg_push0, hostk_fcn_ost_jpeg_push1, hostk_fcn_ost_jpeg_push2,
    hostk_fcn_ost_jpeg_push3;

unsigned int hostk_vmgr_handle[6];
unsigned int hostk_bit_work_addr_phys, hostk_bit_work_addr_virt;
unsigned int hostk_reg_frame_buffer_phys[2], hostk_reg_frame_buffer_virt[2];
unsigned int hostk_enc_spspps_buf_addr_phys;
unsigned int hostk_enc_motion_buf_addr_phys, hostk_enc_motion_buf_addr_virt;
volatile int hostk_encoder_done, hostk_decoder_done = 1;
volatile int hostk_encoder_interrupt_count, hostk_encoder_sleep_flag;
wait_queue_head_t hostk_wait_encoder_interrupt;

void hostk_ost_free_queue0(struct queue_unit* f) { free_frame(0, f); }
void hostk_ost_free_queue1(struct queue_unit* f) { free_frame(1, f); }
void hostk_ost_free_queue2(struct queue_unit* f) { free_frame(2, f); }
void hostk_ost_free_queue3(struct queue_unit* f) { free_frame(3, f); }

int hostk_ostxxx_get_pmap(const char* name, pmap_t* mem) {
  for (const auto& r : regions())
    if (std::strcmp(r.name, name) == 0) {
      // Holds at most 15 characters and the terminator; every name in the table fits.
      std::snprintf(mem->name, sizeof mem->name, "%s", r.name);
      mem->base = r.base;
      mem->size = r.size;
      return 0;
    }
  std::memset(mem, 0, sizeof *mem);
  return -1;
}

int hostk_pmap_get_info(const char* name, pmap_t* mem) { return hostk_ostxxx_get_pmap(name, mem); }

void hostk_vmgr_setAlive(int type, int count) {
  std::lock_guard<std::mutex> g(g_lock);
  if (type >= 0 && type < 8) g_alive[type] = count;
}

int hostk_set_vpu_close(int type, int value) {
  std::lock_guard<std::mutex> g(g_lock);
  if (type < 0 || type >= 8) return -EINVAL;
  // Counts down only while a failure is planned. With after = 2, two calls succeed as the counter
  // goes 2, 1, 0; the third sees 0, returns the planned result and clears it, so later calls
  // succeed again. The failing call leaves g_closed as it was, and calls with a bad type aren't
  // counted.
  if (g_close_fail_result && g_close_fail_after-- == 0) return std::exchange(g_close_fail_result, 0);
  g_closed[type] = value;
  return 0;
}

int hostk_ost_gpio_config(unsigned int gpio, unsigned int flags) {
  if (!(flags & OST_GPIO_FN_GPIO)) return 0;  // another pin function: nothing to model
  std::lock_guard<std::mutex> g(g_lock);
  Pin& p = g_pins[gpio];
  // Claims the pin even if it is claimed already, unlike hostk_gpio_request, which answers -EBUSY.
  // Flags without the request bit leave an earlier claim in place.
  if (flags & OST_GPIO_REQUEST) p.requested = true;
  p.output = (flags & OST_GPIO_OUTPUT) != 0;
  // Flags 0x10000111 claim the pin as an output and drive it to 1. A pin turned into an input
  // keeps its last level.
  if (p.output) p.level = (flags & OST_GPIO_HIGH) ? 1 : 0;
  return 0;
}

int hostk_gpio_is_valid(int gpio) { return gpio >= 0 && gpio < 256; }

int hostk_gpio_request(unsigned int gpio, const char*) {
  if (!hostk_gpio_is_valid(static_cast<int>(gpio))) return -EINVAL;
  std::lock_guard<std::mutex> g(g_lock);
  Pin& p = g_pins[gpio];
  if (p.requested) return -EBUSY;
  p.requested = true;
  return 0;
}

void hostk_gpio_free(unsigned int gpio) {
  std::lock_guard<std::mutex> g(g_lock);
  // Only the claim ends; direction and level stay, so they can still be read back after a module
  // has let go of the pin.
  g_pins[gpio].requested = false;
}

int hostk_gpio_direction_input(unsigned int gpio) {
  std::lock_guard<std::mutex> g(g_lock);
  g_pins[gpio].output = false;
  return 0;
}

int hostk_gpio_direction_output(unsigned int gpio, int value) {
  std::lock_guard<std::mutex> g(g_lock);
  Pin& p = g_pins[gpio];
  p.output = true;
  p.level = value ? 1 : 0;
  return 0;
}

int hostk_gpio_get_value(unsigned int gpio) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_pins[gpio].level > 0;
}

void hostk_gpio_set_value(unsigned int gpio, int value) {
  std::lock_guard<std::mutex> g(g_lock);
  // Sets the level without looking at the direction, so an input pin can be given the value it
  // will read.
  g_pins[gpio].level = value ? 1 : 0;
}

int hostk_i2c_register_driver(struct module*, struct i2c_driver* drv) {
  hostk_might_sleep("i2c_register_driver");
  std::set<struct i2c_client*> clients;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_drivers.insert(drv).second) return -EBUSY;
    // Taken in the same locked step as the insert. hostk_i2c_new_device does the same the other
    // way round, so when a driver and a device arrive together, whichever comes second sees the
    // other.
    clients = g_clients;
  }
  // Probed without the lock, because a probe function may start a transfer, which takes g_lock.
  for (auto* c : clients) probe(drv, c);
  return 0;
}

void hostk_i2c_del_driver(struct i2c_driver* drv) {
  std::set<struct i2c_client*> clients;
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_drivers.erase(drv);
    clients = g_clients;
  }
  for (auto* c : clients)
    if (c->hostk_private == drv) {
      // The client is still bound while remove runs; the links are cleared only afterwards, which
      // leaves it free for another driver.
      if (drv->remove) drv->remove(c);
      c->dev.driver = nullptr;
      c->hostk_private = nullptr;
    }
}

struct i2c_adapter* hostk_i2c_get_adapter(int nr) {
  if (nr < 0 || nr >= kBuses) return nullptr;
  return &g_buses[nr].adapter;
}

// Adapters live in the static g_buses array and aren't counted, so there is nothing to give back.
void hostk_i2c_put_adapter(struct i2c_adapter*) {}

struct i2c_client* hostk_i2c_new_device(struct i2c_adapter* adap, const struct i2c_board_info* info) {
  hostk_might_sleep("i2c_new_device");
  if (!adap || !info) return nullptr;
  std::set<struct i2c_driver*> drivers;
  {
    std::lock_guard<std::mutex> g(g_lock);
    // An address is taken per adapter: the same address on another bus is accepted.
    for (auto* c : g_clients)
      if (c->adapter == adap && c->addr == info->addr) return nullptr;  // address taken
  }
  // Zeroed memory matters: probe takes a null dev.driver to mean the client is unbound.
  auto* c = static_cast<struct i2c_client*>(hostk_kmalloc(sizeof(struct i2c_client), GFP_KERNEL | __GFP_ZERO));
  c->addr = info->addr;
  c->flags = info->flags;
  c->adapter = adap;
  c->dev.platform_data = info->platform_data;
  std::snprintf(c->name, sizeof c->name, "%s", info->type);
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Entered only once its fields are filled in, since a driver registering from now on may probe
    // it at once.
    g_clients.insert(c);
    drivers = g_drivers;
  }
  // The first driver that matches and accepts the client keeps it, and probe skips the rest. The
  // client is returned even if none took it, and can be bound by a driver registered later.
  for (auto* d : drivers) probe(d, c);
  return c;
}

void hostk_i2c_unregister_device(struct i2c_client* c) {
  if (!c) return;
  auto* d = static_cast<struct i2c_driver*>(c->hostk_private);
  // The driver lets go while the client is still valid. After that it leaves the set and is freed,
  // so the caller's pointer is dead on return.
  if (d && d->remove) d->remove(c);
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_clients.erase(c);
  }
  hostk_kfree(c);
}

int hostk_i2c_transfer(struct i2c_adapter* adap, struct i2c_msg* msgs, int num) {
  hostk_might_sleep("i2c_transfer");
  if (!adap || adap->nr < 0 || adap->nr >= kBuses || num <= 0) return -EINVAL;
  std::function<int(std::vector<I2cMessage>&)> h;
  {
    std::lock_guard<std::mutex> g(g_lock);
    h = g_buses[adap->nr].handler;
  }
  // A bus without a handler acts as one where no device answers.
  if (!h) return -ENXIO;
  std::vector<I2cMessage> m;
  // The messages carry the caller's buffer pointers and nothing is copied back afterwards, so for
  // a read the handler must write its bytes through the pointer.
  for (int i = 0; i < num; ++i) m.push_back({msgs[i].addr, (msgs[i].flags & I2C_M_RD) != 0, msgs[i].buf, msgs[i].len});
  return h(m);
}

int hostk_i2c_master_send(const struct i2c_client* c, const char* buf, int count) {
  struct i2c_msg m = {c->addr, 0, static_cast<u16>(count), reinterpret_cast<u8*>(const_cast<char*>(buf))};
  int r = hostk_i2c_transfer(c->adapter, &m, 1);
  // A transfer returns the number of messages done, so 1 becomes the byte count, a negative error
  // passes through and anything else becomes -EIO. The count must fit the message's 16-bit length.
  return r == 1 ? count : (r < 0 ? r : -EIO);
}

int hostk_i2c_master_recv(const struct i2c_client* c, char* buf, int count) {
  struct i2c_msg m = {c->addr, I2C_M_RD, static_cast<u16>(count), reinterpret_cast<u8*>(buf)};
  int r = hostk_i2c_transfer(c->adapter, &m, 1);
  return r == 1 ? count : (r < 0 ? r : -EIO);
}

}  // extern "C"

// ============================ host API ============================
namespace hostk::bsp {

const std::vector<Region>& regions() { return kRegions; }

std::string pmap_text() {
  std::string t;
  char line[64];
  for (const auto& r : kRegions) {
    // Base, size and name, with the numbers in lower-case hex: the first line reads "0x80000000
    // 0x2d00000 enc_stream".
    std::snprintf(line, sizeof line, "0x%x 0x%x %s\n", r.base, r.size, r.name);
    t += line;
  }
  return t;
}

int init(std::string* error) {
  // The kernel side has to be up before anything else; if it fails, no state here has been
  // touched.
  if (hostk::boot(error) != 0) return -1;
  display::reset();  // the display controller as the boot loader leaves it
  {
    std::lock_guard<std::mutex> g(g_lock);
    for (auto& f : g_free) f = nullptr;
    std::memset(g_alive, 0, sizeof g_alive);
    std::memset(g_closed, 0, sizeof g_closed);
    // Clearing the result is enough to cancel a planned failure; the leftover count is then
    // ignored.
    g_close_fail_result = 0;
    g_pins.clear();
    for (int i = 0; i < kBuses; ++i) {
      // hostk_i2c_transfer finds the bus by this number, so it must equal the index in g_buses.
      g_buses[i].adapter.nr = i;
      std::snprintf(g_buses[i].adapter.name, sizeof g_buses[i].adapter.name, "ost-i2c.%d", i);
      g_buses[i].handler = nullptr;
    }
  }
  // Two loops because the encoder hooks have a different type from the display, decoder and JPEG
  // hooks.
  for (auto** hook : {&hostk_fcn_ost_enc_push0, &hostk_fcn_ost_enc_push1, &hostk_fcn_ost_enc_push2,
                      &hostk_fcn_ost_enc_push3})
    *hook = nullptr;
  for (auto** hook : {&hostk_fcn_ost_live_push0, &hostk_fcn_ost_live_push1, &hostk_fcn_ost_live_push2,
                      &hostk_fcn_ost_live_push3, &hostk_fcn_ost_dec_push, &hostk_fcn_ost_jpeg_push0,
                      &hostk_fcn_ost_jpeg_push1, &hostk_fcn_ost_jpeg_push2, &hostk_fcn_ost_jpeg_push3})
    *hook = nullptr;
  // The codec manager as it leaves its load: the decoder idle, no picture done.
  std::memset(hostk_vmgr_handle, 0, sizeof hostk_vmgr_handle);
  hostk_bit_work_addr_phys = kBitWork;
  // Each buffer is published twice, as a physical address for the codec and a kernel address for
  // module code; both must come from the same constant.
  hostk_bit_work_addr_virt = kva(kBitWork);
  hostk_reg_frame_buffer_phys[0] = kFrameBuffer0;
  hostk_reg_frame_buffer_phys[1] = kFrameBuffer1;
  hostk_reg_frame_buffer_virt[0] = kva(kFrameBuffer0);
  hostk_reg_frame_buffer_virt[1] = kva(kFrameBuffer1);
  hostk_enc_spspps_buf_addr_phys = kSpsPps;
  hostk_enc_motion_buf_addr_phys = kMotion;
  hostk_enc_motion_buf_addr_virt = kva(kMotion);
  hostk_encoder_done = 0;
  hostk_decoder_done = 1;
  hostk_encoder_interrupt_count = 0;
  hostk_encoder_sleep_flag = 0;
  hostk_init_waitqueue_head(&hostk_wait_encoder_interrupt);
  // The capture paths laid out in their buffers and stopped, the supply on
  // the DC input.
  camera::reset();
  for (int ch = 0; ch < camera::kPaths; ++ch) hold_capture(ch, false);
  set_dc_input(true);

  // Without a root directory no file is written and init still succeeds. Otherwise the table
  // replaces any earlier one.
  if (!plat::host::root().empty()) {
    std::ofstream out(plat::path("/proc/pmap"), std::ios::trunc);
    out << pmap_text();
    if (!out) {
      if (error) *error = "cannot write /proc/pmap";
      return -1;
    }
  }
  return 0;
}

int push_enc(int ch, queue_unit* f) {
  ost_enc_push_t hooks[] = {hostk_fcn_ost_enc_push0, hostk_fcn_ost_enc_push1, hostk_fcn_ost_enc_push2,
                            hostk_fcn_ost_enc_push3};
  // A channel outside 0-3 gets -1, the same answer as a channel with no hook set.
  return ch >= 0 && ch < 4 ? push(hooks[ch], f) : -1;
}

int push_live(int ch, mux_queue_unit* f) {
  ost_disp_push_t hooks[] = {hostk_fcn_ost_live_push0, hostk_fcn_ost_live_push1, hostk_fcn_ost_live_push2,
                             hostk_fcn_ost_live_push3};
  return ch >= 0 && ch < 4 ? push(hooks[ch], f) : -1;
}

// The decoder path runs in process context: its hook may hold it back by
// sleeping while the display is behind.
int push_dec(mux_queue_unit* f) { return hostk_fcn_ost_dec_push ? hostk_fcn_ost_dec_push(f) : -1; }

int push_jpeg(int ch, mux_queue_unit* f) {
  ost_disp_push_t hooks[] = {hostk_fcn_ost_jpeg_push0, hostk_fcn_ost_jpeg_push1, hostk_fcn_ost_jpeg_push2,
                             hostk_fcn_ost_jpeg_push3};
  return ch >= 0 && ch < 4 ? push(hooks[ch], f) : -1;
}

void set_free_handler(int ch, std::function<void(const queue_unit&)> handler) {
  std::lock_guard<std::mutex> g(g_lock);
  // An empty handler switches the channel off: frames given back there are then dropped silently.
  if (ch >= 0 && ch < 4) g_free[ch] = std::move(handler);
}

void vpu_interrupt() {
  hostk::IrqScope irq;
  // Set before the wake-up, because a woken waiter checks its condition again and would go back to
  // sleep if the flag were still 0.
  hostk_encoder_done = 1;
  hostk_encoder_interrupt_count = hostk_encoder_interrupt_count + 1;
  hostk_wake_up(&hostk_wait_encoder_interrupt);
}

int vmgr_alive(int type) {
  std::lock_guard<std::mutex> g(g_lock);
  return type >= 0 && type < 8 ? g_alive[type] : 0;
}

int vpu_closed(int type) {
  std::lock_guard<std::mutex> g(g_lock);
  return type >= 0 && type < 8 ? g_closed[type] : 0;
}

void fail_vpu_close(int result, unsigned after) {
  std::lock_guard<std::mutex> g(g_lock);
  // A result of 0 cancels a failure planned earlier.
  g_close_fail_result = result;
  g_close_fail_after = after;
}

int gpio_level(unsigned gpio) {
  std::lock_guard<std::mutex> g(g_lock);
  // Looked up with find, since indexing the map would create the pin just by asking. A pin never
  // touched and one never driven both give -1.
  auto it = g_pins.find(gpio);
  return it == g_pins.end() ? -1 : it->second.level;
}

bool gpio_output(unsigned gpio) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_pins.find(gpio);
  return it != g_pins.end() && it->second.output;
}

void set_i2c_bus(int nr, std::function<int(std::vector<I2cMessage>&)> handler) {
  std::lock_guard<std::mutex> g(g_lock);
  if (nr >= 0 && nr < kBuses) g_buses[nr].handler = std::move(handler);
}

// Hooks and I2C drivers must not point into a module after its exit.
struct RegisterBspChecks {
  // Runs while static objects are set up, so the check is in place before main starts.
  RegisterBspChecks() {
    add_leak_check([](const struct module* m, std::string* what) {
      // The hooks are read anew each time the check runs, so it judges what the leaving module has
      // left behind.
      const void* hooks[] = {
          reinterpret_cast<const void*>(hostk_fcn_ost_enc_push0), reinterpret_cast<const void*>(hostk_fcn_ost_enc_push1),
          reinterpret_cast<const void*>(hostk_fcn_ost_enc_push2), reinterpret_cast<const void*>(hostk_fcn_ost_enc_push3),
          reinterpret_cast<const void*>(hostk_fcn_ost_live_push0), reinterpret_cast<const void*>(hostk_fcn_ost_live_push1),
          reinterpret_cast<const void*>(hostk_fcn_ost_live_push2), reinterpret_cast<const void*>(hostk_fcn_ost_live_push3),
          reinterpret_cast<const void*>(hostk_fcn_ost_dec_push), reinterpret_cast<const void*>(hostk_fcn_ost_jpeg_push0),
          reinterpret_cast<const void*>(hostk_fcn_ost_jpeg_push1), reinterpret_cast<const void*>(hostk_fcn_ost_jpeg_push2),
          reinterpret_cast<const void*>(hostk_fcn_ost_jpeg_push3)};
      for (const void* h : hooks)
        if (in_module(h, m)) {
          *what = "a frame hook still set";
          return true;
        }
      // Taken only for the driver set. The check stops at its first finding, so one report may
      // hide further ones.
      std::lock_guard<std::mutex> g(g_lock);
      for (auto* d : g_drivers)
        if (in_module(d, m)) {
          *what = std::string("I2C driver ") + (d->driver.name ? d->driver.name : "?") + " still registered";
          return true;
        }
      return false;
    });
  }
} register_bsp_checks;

}  // namespace hostk::bsp
