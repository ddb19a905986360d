// Character and misc devices: a node "/dev/<name>" exists (through the
// seam's simulated device table) while the module that made it is loaded,
// and plat:: calls on it reach the module's file_operations.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include "hostk/hostk.h"
#include "internal.h"
#include "plat/host.h"

#include "linux/device.h"
#include "linux/fs.h"
#include "linux/miscdevice.h"
#include "linux/poll.h"
#include "linux/slab.h"

using namespace hostk::detail;

// Keeps the devices made under one class by device number, so that destroying the class can remove
// those still left. The map is guarded by Devices::lock, as the class has no lock of its own.
struct hostk_class {
  std::string name;
  struct module* owner = nullptr;
  std::map<hostk_dev_t, std::pair<std::string, struct device*>> devices;  // node path, device
};

namespace {

// One registered major. The fops pointer is borrowed from the driver and read at each open of a
// class device node.
struct Chrdev {
  std::string name;
  const struct file_operations* fops;
  struct module* owner;
};

// Registry behind the registration calls, with one lock for its four tables and for each class's
// device map. The misc entries are borrowed from the driver. The nodes table records owners so
// that the leak check can tell whose node is left.
struct Devices {
  std::mutex lock;
  std::map<unsigned, Chrdev> majors;
  std::set<hostk_class*> classes;
  std::map<int, struct miscdevice*> misc;  // by minor
  std::map<std::string, struct module*> nodes;  // node path -> owner
};
// Allocated once and not freed, so it stays usable while other static objects are destroyed at
// exit.
Devices& devs() {
  static auto* d = new Devices;
  return *d;
}

// pollers: wait queue -> open files that asked to be woken by it
std::multimap<const void*, plat::host::DeviceFile*>& pollers() {
  // Holds raw pointers, so a file has to take itself out before it dies; ~ModuleFile does this.
  static auto* p = new std::multimap<const void*, plat::host::DeviceFile*>;
  return *p;
}
std::mutex& pollers_lock() {
  static auto* m = new std::mutex;
  return *m;
}

// A zero-length shared file: a mapping of it faults with SIGBUS wherever the
// driver has not put memory, as an unbacked device mapping does on the board.
int hole_fd() {
  // Made on the first call and kept. If creation fails, the -1 stays and mmap with it fails.
  static int fd = ::memfd_create("hostk-hole", MFD_CLOEXEC);
  return fd;
}

// Connects one open of a node to the driver's file_operations and owns the inode and file that the
// driver sees. Driver handlers run inside a SyscallScope, and negative results of read, write and
// ioctl become -1 with errno set. Destroying the object stands for the final close.
class ModuleFile : public plat::host::DeviceFile {
 public:
  ModuleFile(const struct file_operations* fops, hostk_dev_t devt, struct module* owner)
      : owner_(owner) {
    inode_.i_rdev = devt;
    file_.f_op = fops;
  }

  // Returns 0 or a negative errno, which open_file turns into errno. The module reference is taken
  // before the driver is called and given back if the driver refuses the open.
  int open(int flags) {
    file_.f_flags = static_cast<unsigned>(flags);
    int acc = flags & O_ACCMODE;
    // O_RDONLY is 0, so the masked mode is compared as a value, not tested as a bit; O_RDWR gives
    // both mode bits.
    file_.f_mode = (acc == O_RDONLY || acc == O_RDWR ? FMODE_READ : 0) | (acc == O_WRONLY || acc == O_RDWR ? FMODE_WRITE : 0);
    if (owner_ && !module_get(owner_)) return -ENODEV;
    hostk::SyscallScope in_kernel;
    int r = file_.f_op->open ? file_.f_op->open(&inode_, &file_) : 0;
    if (r < 0) {
      if (owner_) module_put(owner_);
      return r;
    }
    // Tells the destructor to call release and drop the module reference; after a failed open it
    // does neither.
    opened_ = true;
    return 0;
  }

  // Leaves the poller table before anything else, so notify_pollers can't reach a file that is
  // being torn down.
  ~ModuleFile() override {
    {
      std::lock_guard<std::mutex> g(pollers_lock());
      // The table is keyed by wait queue, not by file, so finding this file's entries takes a full
      // scan.
      for (auto it = pollers().begin(); it != pollers().end();)
        it = it->second == this ? pollers().erase(it) : std::next(it);
    }
    if (!opened_) return;
    hostk::SyscallScope in_kernel;
    if (file_.f_op->release) file_.f_op->release(&inode_, &file_);
    // Comes after release, because the reference keeps the module held while its release handler
    // runs.
    if (owner_) module_put(owner_);
  }

  ssize_t read(void* buf, size_t len) override {
    if (!file_.f_op->read) return fail(-EINVAL);
    hostk::SyscallScope in_kernel;
    // The driver gets the address of f_pos, which read and write share, and moves the position
    // itself.
    ssize_t r = file_.f_op->read(&file_, static_cast<char*>(buf), len, &file_.f_pos);
    return r < 0 ? fail(r) : r;
  }

  ssize_t write(const void* buf, size_t len) override {
    if (!file_.f_op->write) return fail(-EINVAL);
    hostk::SyscallScope in_kernel;
    ssize_t r = file_.f_op->write(&file_, static_cast<const char*>(buf), len, &file_.f_pos);
    return r < 0 ? fail(r) : r;
  }

  int ioctl(unsigned long request, uintptr_t arg) override {
    if (!file_.f_op->unlocked_ioctl) return static_cast<int>(fail(-ENOTTY));
    hostk::SyscallScope in_kernel;
    // The handler takes an unsigned int command, so higher bits of request are dropped.
    long r = file_.f_op->unlocked_ioctl(&file_, static_cast<unsigned int>(request), arg);
    return r < 0 ? static_cast<int>(fail(r)) : static_cast<int>(r);
  }

  void* mmap(size_t len, int prot, int flags, off_t offset) override {
    if (!file_.f_op->mmap) {
      errno = ENODEV;
      return MAP_FAILED;
    }
    // The whole range first faults (SIGBUS); the driver's remap_pfn_range
    // puts shared memory over the part it backs.
    void* p = ::mmap(nullptr, len, prot, MAP_SHARED, hole_fd(), 0);
    if (p == MAP_FAILED) return p;
    // Lives on this stack frame, so the driver may use it only during its mmap call.
    struct vm_area_struct vma{};
    vma.vm_start = reinterpret_cast<unsigned long>(p);
    // With 4 KiB pages, len 5000 at offset 8192 gives a range of 8192 bytes and a vm_pgoff of 2.
    vma.vm_end = vma.vm_start + PAGE_ALIGN(len);
    vma.vm_pgoff = static_cast<unsigned long>(offset) >> PAGE_SHIFT;
    // The host mapping is made shared whatever the caller asked for; the caller's own choice shows
    // up only in VM_SHARED.
    vma.vm_flags = ((prot & PROT_READ) ? VM_READ : 0) | ((prot & PROT_WRITE) ? VM_WRITE : 0) |
                   ((prot & PROT_EXEC) ? VM_EXEC : 0) | ((flags & MAP_SHARED) ? VM_SHARED : 0);
    vma.vm_file = &file_;
    hostk::SyscallScope in_kernel;
    int r = file_.f_op->mmap(&file_, &vma);
    if (r < 0) {
      ::munmap(p, len);
      // Set after munmap, which could change errno itself.
      errno = -r;
      return MAP_FAILED;
    }
    return p;
  }

  int munmap(void* addr, size_t len) override { return ::munmap(addr, len); }

  short poll_events() override {
    // A driver without a poll handler counts as ready to read and write, as in the kernel.
    if (!file_.f_op->poll) return POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
    // The table lasts for this call only, but entries that hostk_poll_wait adds from it stay until
    // the file is destroyed.
    poll_table pt{this};
    hostk::SyscallScope in_kernel;
    return static_cast<short>(file_.f_op->poll(&file_, &pt));
  }

 private:
  // Turns a kernel-style result into the C library's: -22 sets errno to 22 (EINVAL) and returns
  // -1.
  static ssize_t fail(long r) {
    errno = static_cast<int>(-r);
    return -1;
  }

  // May be null, in which case no module reference is taken or dropped.
  struct module* owner_;
  struct inode inode_{};
  struct file file_{};
  bool opened_ = false;
};

// Gives null with errno set when the open fails; the file object is then destroyed without the
// driver's release being called.
std::shared_ptr<plat::host::DeviceFile> open_file(const struct file_operations* fops, hostk_dev_t devt, struct module* owner,
                                                  int flags) {
  auto f = std::make_shared<ModuleFile>(fops, devt, owner);
  int r = f->open(flags);
  if (r < 0) {
    errno = -r;
    return nullptr;
  }
  return f;
}

// A driver that leaves owner unset is charged to the module now loading, so what its init
// registers still has an owner.
struct module* owner_of(const struct file_operations* fops) {
  return fops && fops->owner ? fops->owner : loading_module();
}

// The seam is called before the registry lock is taken, so the lock isn't held across that call;
// remove_node does the same.
void add_node(const std::string& path, plat::host::DeviceOpen open, struct module* owner) {
  plat::host::register_device(path, std::move(open));
  std::lock_guard<std::mutex> g(devs().lock);
  devs().nodes[path] = owner;
}

void remove_node(const std::string& path) {
  plat::host::unregister_device(path);
  std::lock_guard<std::mutex> g(devs().lock);
  devs().nodes.erase(path);
}

// The constructor of the static object below adds a leak check at program start. The check stops
// at its first find, looking at majors, misc devices, nodes and then classes, and writes to what
// only when it returns true.
struct RegisterDeviceChecks {
  RegisterDeviceChecks() {
    add_leak_check([](const struct module* m, std::string* what) {
      std::lock_guard<std::mutex> g(devs().lock);
      for (auto& [major, c] : devs().majors)
        if (c.owner == m || in_module(c.fops, m)) {
          *what = "character device major " + std::to_string(major) + " (" + c.name + ") still registered";
          return true;
        }
      // Misc entries store no owner, so in_module is asked about the miscdevice and its fops
      // instead.
      for (auto& [minor, misc] : devs().misc)
        if (in_module(misc, m) || in_module(misc->fops, m)) {
          *what = std::string("misc device ") + misc->name + " still registered";
          return true;
        }
      for (auto& [path, owner] : devs().nodes)
        if (owner == m) {
          *what = "device node " + path + " still present";
          return true;
        }
      for (auto* c : devs().classes)
        if (c->owner == m) {
          *what = "device class " + c->name + " not destroyed";
          return true;
        }
      return false;
    });
  }
} register_device_checks;

}  // namespace

// Calls notify with the lock held, so a file can't finish being destroyed in the meantime. notify
// must therefore not come back for the same lock, which isn't recursive.
void hostk::detail::notify_pollers(const void* q) {
  std::lock_guard<std::mutex> g(pollers_lock());
  auto range = pollers().equal_range(q);
  for (auto it = range.first; it != range.second; ++it) it->second->notify();
}

// Only records the file against the queue and doesn't sleep. Polling again with the same pair adds
// nothing, so one wake-up notifies the file once per queue.
extern "C" void hostk_poll_wait(struct file*, wait_queue_head_t* q, poll_table* p) {
  if (!p || !q) return;
  auto* f = static_cast<plat::host::DeviceFile*>(p->hostk_file);
  std::lock_guard<std::mutex> g(pollers_lock());
  auto range = pollers().equal_range(q);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second == f) return;
  pollers().emplace(q, f);
}

// Major 0 asks for a free number: the search runs from 254 down to 1 and returns its pick, so with
// 254 taken the result is 253. A fixed major returns 0 on success.
extern "C" int hostk_register_chrdev(unsigned int major, const char* name, const struct file_operations* fops) {
  std::lock_guard<std::mutex> g(devs().lock);
  auto& majors = devs().majors;
  if (major == 0) {
    for (unsigned m = 254; m > 0 && major == 0; --m)
      if (!majors.count(m)) major = m;
    if (major == 0) return -EBUSY;
    majors[major] = {name, fops, owner_of(fops)};
    return static_cast<int>(major);
  }
  // Fixed majors may go up to 511; a larger one gets the same -EBUSY as one already taken.
  if (major > 511 || majors.count(major)) return -EBUSY;
  majors[major] = {name, fops, owner_of(fops)};
  return 0;
}

extern "C" void hostk_unregister_chrdev(unsigned int major, const char* name) {
  std::lock_guard<std::mutex> g(devs().lock);
  auto it = devs().majors.find(major);
  // The name has to match too, so a call with the right number but another driver's name changes
  // nothing.
  if (it != devs().majors.end() && it->second.name == name) devs().majors.erase(it);
}

extern "C" loff_t hostk_no_llseek(struct file*, loff_t, int) { return -ESPIPE; }
extern "C" int hostk_nonseekable_open(struct inode*, struct file*) { return 0; }

extern "C" hostk_class_t* hostk_class_create(struct module* owner, const char* name) {
  auto* c = new hostk_class;
  c->name = name;
  c->owner = owner ? owner : loading_module();
  std::lock_guard<std::mutex> g(devs().lock);
  devs().classes.insert(c);
  return c;
}

// Ignores null and error pointers, so cleanup code can pass on the result of a failed create.
// Devices still in the class are destroyed before it is freed.
extern "C" void hostk_class_destroy(hostk_class_t* c) {
  if (!c || IS_ERR(c)) return;
  // The numbers are copied out first, because hostk_device_destroy takes the same lock and erases
  // from the map being walked.
  std::vector<hostk_dev_t> left;
  {
    std::lock_guard<std::mutex> g(devs().lock);
    for (auto& [devt, d] : c->devices) left.push_back(devt);
  }
  for (hostk_dev_t d : left) hostk_device_destroy(c, d);
  std::lock_guard<std::mutex> g(devs().lock);
  devs().classes.erase(c);
  delete c;
}

// Makes the device and its node, or returns ERR_PTR(-EEXIST) if the class already has this number.
// The major needn't be registered yet; until it is, opening the node fails with ENXIO.
extern "C" struct device* hostk_device_create(hostk_class_t* c, struct device* parent, hostk_dev_t devt, void* drvdata,
                                               const char* fmt, ...) {
  // vsnprintf cuts longer names to 63 characters.
  char name[64];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(name, sizeof name, fmt, ap);
  va_end(ap);
  auto* dev = static_cast<struct device*>(hostk_kmalloc(sizeof(struct device), __GFP_ZERO));
  dev->parent = parent;
  dev->devt = devt;
  dev->driver_data = drvdata;
  std::string path = std::string("/dev/") + name;
  {
    std::lock_guard<std::mutex> g(devs().lock);
    if (c->devices.count(devt)) {
      hostk_kfree(dev);
      return static_cast<struct device*>(ERR_PTR(-EEXIST));
    }
    c->devices[devt] = {path, dev};
  }
  // The file operations are looked up at open time, by the node's major.
  add_node(path,
           [devt](int flags) -> std::shared_ptr<plat::host::DeviceFile> {
             // Copied under the lock but used after it is released, since open_file runs the
             // driver's open handler, which could call back into this registry.
             const struct file_operations* fops = nullptr;
             struct module* owner = nullptr;
             {
               std::lock_guard<std::mutex> g(devs().lock);
               auto it = devs().majors.find(MAJOR(devt));
               if (it != devs().majors.end()) {
                 fops = it->second.fops;
                 owner = it->second.owner;
               }
             }
             if (!fops) {
               errno = ENXIO;
               return nullptr;
             }
             return open_file(fops, devt, owner, flags);
           },
           c->owner);
  return dev;
}

// Takes the entry out of the map under the lock, then removes the node without it, because
// remove_node locks again. An unknown number is ignored.
extern "C" void hostk_device_destroy(hostk_class_t* c, hostk_dev_t devt) {
  std::string path;
  struct device* dev = nullptr;
  {
    std::lock_guard<std::mutex> g(devs().lock);
    auto it = c->devices.find(devt);
    if (it == c->devices.end()) return;
    path = it->second.first;
    dev = it->second.second;
    c->devices.erase(it);
  }
  remove_node(path);
  hostk_kfree(dev);
}

// Claims the minor under the lock, then makes the device and the node. A chosen dynamic minor is
// written back to misc->minor, which deregistering later uses to find the entry.
extern "C" int hostk_misc_register(struct miscdevice* misc) {
  struct module* owner = owner_of(misc->fops);
  {
    std::lock_guard<std::mutex> g(devs().lock);
    int minor = misc->minor;
    if (minor == MISC_DYNAMIC_MINOR) {
      // Runs from 63 down to 0 and stops at the first free minor, so with 63 taken it gives 62.
      for (int m = 63; m >= 0 && minor == MISC_DYNAMIC_MINOR; --m)
        if (!devs().misc.count(m)) minor = m;
      if (minor == MISC_DYNAMIC_MINOR) return -EBUSY;
    }
    if (devs().misc.count(minor)) return -EBUSY;
    misc->minor = minor;
    devs().misc[minor] = misc;
  }
  auto* dev = static_cast<struct device*>(hostk_kmalloc(sizeof(struct device), __GFP_ZERO));
  dev->devt = MKDEV(MISC_MAJOR, misc->minor);
  dev->parent = misc->parent;
  misc->this_device = dev;
  // Copied so that the open callback doesn't read misc later. Unlike class device nodes, a misc
  // node keeps the operations it was registered with.
  const struct file_operations* fops = misc->fops;
  hostk_dev_t devt = dev->devt;
  add_node(std::string("/dev/") + misc->name,
           [fops, devt, owner](int flags) { return open_file(fops, devt, owner, flags); }, owner);
  return 0;
}

// Refuses with -EINVAL, changing nothing, when the minor is free or belongs to a different
// miscdevice.
extern "C" int hostk_misc_deregister(struct miscdevice* misc) {
  {
    std::lock_guard<std::mutex> g(devs().lock);
    auto it = devs().misc.find(misc->minor);
    if (it == devs().misc.end() || it->second != misc) return -EINVAL;
    devs().misc.erase(it);
  }
  // The node goes before the device is freed, and outside the lock, which remove_node takes
  // itself.
  remove_node(std::string("/dev/") + misc->name);
  hostk_kfree(misc->this_device);
  misc->this_device = nullptr;
  return 0;
}
