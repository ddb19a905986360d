// insmod/rmmod over dlopen. A module's undefined dynamic symbols are its
// imports; before the module is opened each must be a kernel export (the
// hostk_ symbols this executable exports, plus the C library's string
// routines the kernel also offers) or an EXPORT_SYMBOL of a module already
// loaded, else the load fails as "Unknown symbol" does. Modules are opened
// RTLD_LOCAL (never into the recorder's namespace) and closed at rmmod.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "hostk/hostk.h"
#include "internal.h"
#include "plat/plat.h"

using namespace hostk::detail;

namespace {

// Loads, tracks and unloads modules. insmod checks the file's dynamic symbols, opens it, finds its
// module record, collects its exports and sets its parameters, then runs init; the Loaded entry
// joins Loader::modules once init has returned 0. rmmod goes the other way: it refuses a module in
// use, runs exit, asks the registered leak checks and then closes the object. Loader::lock covers
// a whole load or unload, and refs_lock nests inside it for the open counts that module_get and
// module_put change.
struct ElfInfo {
  std::vector<std::string> imports;  // undefined, non-weak
  std::vector<std::string> defined;
  std::vector<std::string> needed;
};

// Reads the dynamic symbols and DT_NEEDED entries of a 64-bit ELF file.
bool read_elf(const std::string& path, ElfInfo* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "No such file or directory";
    return false;
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto fail = [&] {
    *error = "Invalid module format";
    return false;
  };
  if (data.size() < sizeof(Elf64_Ehdr)) return fail();
  Elf64_Ehdr eh;
  // Headers and table entries are copied out with memcpy, since their offsets in the byte buffer
  // need not suit the structs' alignment.
  std::memcpy(&eh, data.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff + eh.e_shnum * sizeof(Elf64_Shdr) > data.size())
    return fail();
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  std::memcpy(sh.data(), data.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
  auto section = [&](const Elf64_Shdr& s) -> bool { return s.sh_offset + s.sh_size <= data.size(); };
  // Reads a name from a string table. An offset past the table gives an empty string, and strnlen
  // stops at the table's end when the terminator is missing. The caller has already checked that
  // the table lies inside the file.
  auto str = [&](const Elf64_Shdr& strtab, size_t off) -> std::string {
    if (off >= strtab.sh_size) return {};
    const char* p = data.data() + strtab.sh_offset + off;
    return std::string(p, strnlen(p, strtab.sh_size - off));
  };
  for (const auto& s : sh) {
    if (!section(s) || s.sh_link >= sh.size()) continue;
    const Elf64_Shdr& strtab = sh[s.sh_link];
    if (!section(strtab)) return fail();
    if (s.sh_type == SHT_DYNSYM) {
      // Entry 0 of an ELF symbol table is the reserved null symbol, so the scan starts at 1.
      for (size_t i = 1; i < s.sh_size / sizeof(Elf64_Sym); ++i) {
        Elf64_Sym sym;
        std::memcpy(&sym, data.data() + s.sh_offset + i * sizeof sym, sizeof sym);
        std::string name = str(strtab, sym.st_name);
        if (name.empty()) continue;
        int bind = ELF64_ST_BIND(sym.st_info);
        if (sym.st_shndx == SHN_UNDEF) {
          // An undefined weak symbol may stay unresolved (its address is then null), so it is not
          // an import and cannot fail the load.
          if (bind == STB_GLOBAL) out->imports.push_back(name);
        } else if (bind == STB_GLOBAL || bind == STB_WEAK) {
          out->defined.push_back(name);
        }
      }
    } else if (s.sh_type == SHT_DYNAMIC) {
      for (size_t i = 0; i < s.sh_size / sizeof(Elf64_Dyn); ++i) {
        Elf64_Dyn d;
        std::memcpy(&d, data.data() + s.sh_offset + i * sizeof d, sizeof d);
        if (d.d_tag == DT_NEEDED) out->needed.push_back(str(strtab, d.d_un.d_val));
      }
    }
  }
  return true;
}

// The kernel's exports: what this executable exports under the hostk_
// prefix, plus the string routines the kernel offers under their own names.
const std::set<std::string>& kernel_exports() {
  // Built on first use and kept for the life of the process. If the executable cannot be read, the
  // set holds just the C library names listed here.
  static const std::set<std::string>* exports = [] {
    auto* s = new std::set<std::string>{
        "memcpy", "memmove", "memset", "memcmp", "strlen", "strnlen", "strcmp", "strncmp", "strcpy", "strncpy",
        "strcat", "strncat", "strchr", "strrchr", "strstr", "sprintf", "snprintf", "vsnprintf", "sscanf",
        "__memcpy_chk", "__memmove_chk", "__memset_chk", "__strcpy_chk", "__strncpy_chk", "__sprintf_chk",
        "__snprintf_chk", "__vsnprintf_chk", "__stack_chk_fail"};
    ElfInfo self;
    std::string error;
    if (read_elf("/proc/self/exe", &self, &error))
      for (auto& name : self.defined)
        if (name.rfind("hostk_", 0) == 0) s->insert(name);
    return s;
  }();
  return *exports;
}

// Symbols the compiler's own run-time supplies (sanitizers).
bool toolchain_symbol(const std::string& name) {
  for (const char* prefix : {"__asan_", "__ubsan_", "__sanitizer_", "__lsan_", "__tsan_"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

// One opened module. insmod creates it and unload deletes it; module code reaches it through
// mod->hostk_private, the loader through Loader::modules.
struct Loaded {
  std::string name;
  // File name as given, kept apart from name because DT_NEEDED entries are compared with it:
  // "/m/qv-a.ko" has name "qv_a" and soname "qv-a.ko".
  std::string soname;
  void* handle = nullptr;
  struct module* mod = nullptr;
  // Identifies the shared object: in_module compares it with the link map that owns an address.
  struct link_map* map = nullptr;
  std::set<std::string> exports;
  std::set<Loaded*> uses;     // modules this one imports from
  std::set<Loaded*> used_by;  // modules importing from this one
  int refs = 0;               // open files
  // Set by rmmod under refs_lock before exit runs; from then on module_get refuses new references.
  bool going = false;
  std::vector<char*> strings;  // charp parameter values
};

struct Loader {
  std::mutex lock;  // one insmod/rmmod at a time, as the kernel's module_mutex
  // Guards refs and going. It is separate from lock because init and exit run with lock held and
  // may reach module_get or module_put. Where both are taken, lock comes first.
  std::mutex refs_lock;
  std::map<std::string, Loaded*> modules;
};
Loader& loader() {
  static auto* l = new Loader;
  return *l;
}
// Per thread, so a registration made on another thread while init runs is not credited to this
// module.
thread_local struct module* t_loading = nullptr;

// Derives the module name the kernel's way: "/m/qv-cap.ko" becomes "qv_cap". With no slash, npos +
// 1 wraps to 0 and the whole string is used.
std::string base_name(const std::string& path) {
  std::string n = path.substr(path.find_last_of('/') + 1);
  if (n.size() > 3 && n.compare(n.size() - 3, 3, ".ko") == 0) n.resize(n.size() - 3);
  for (char& c : n)
    if (c == '-') c = '_';
  return n;
}

// Splits at blanks outside double quotes and drops the quotes: `a=1 label="x y"` gives `a=1` and
// `label=x y`. The any flag lets a quoted empty word count, while runs of blanks add nothing.
std::vector<std::string> split_args(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, any = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

// Base 0 accepts decimal, 0x hex and leading-0 octal, so "0x10" is 16 and "010" is 8. Trailing
// text such as "12k" is refused.
bool parse_number(const std::string& v, long long* out) {
  if (v.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  long long n = std::strtoll(v.c_str(), &end, 0);
  if (errno || *end) return false;
  *out = n;
  return true;
}

// Sets one parameter; 0 or a negative errno.
int set_param(Loaded* l, const struct kernel_param_hostk* p, const std::string& value, bool has_value) {
  long long n = 0;
  // Parses into n and checks the range before the caller narrows it, so the casts below lose
  // nothing. A bare name without '=' is refused for numbers.
  auto number = [&](long long lo, long long hi) { return has_value && parse_number(value, &n) && n >= lo && n <= hi; };
  switch (p->type) {
    case HOSTK_PARAM_INT:
      if (!number(INT32_MIN, INT32_MAX)) return -EINVAL;
      *static_cast<int*>(p->arg) = static_cast<int>(n);
      return 0;
    case HOSTK_PARAM_UINT:
      if (!number(0, UINT32_MAX)) return -EINVAL;
      *static_cast<unsigned*>(p->arg) = static_cast<unsigned>(n);
      return 0;
    case HOSTK_PARAM_LONG:
      if (!number(LLONG_MIN, LLONG_MAX)) return -EINVAL;
      *static_cast<long*>(p->arg) = static_cast<long>(n);
      return 0;
    case HOSTK_PARAM_ULONG:
      if (!number(0, LLONG_MAX)) return -EINVAL;
      *static_cast<unsigned long*>(p->arg) = static_cast<unsigned long>(n);
      return 0;
    case HOSTK_PARAM_SHORT:
      if (!number(INT16_MIN, INT16_MAX)) return -EINVAL;
      *static_cast<short*>(p->arg) = static_cast<short>(n);
      return 0;
    case HOSTK_PARAM_USHORT:
      if (!number(0, UINT16_MAX)) return -EINVAL;
      *static_cast<unsigned short*>(p->arg) = static_cast<unsigned short>(n);
      return 0;
    case HOSTK_PARAM_BYTE:
      if (!number(0, 255)) return -EINVAL;
      *static_cast<unsigned char*>(p->arg) = static_cast<unsigned char>(n);
      return 0;
    case HOSTK_PARAM_BOOL: {
      bool b;
      // A bare name switches a bool on: "debug" is true, whereas "debug=" carries an empty value
      // and is refused.
      if (!has_value || value == "1" || value == "y" || value == "Y")
        b = true;
      else if (value == "0" || value == "n" || value == "N")
        b = false;
      else
        return -EINVAL;
      *static_cast<bool*>(p->arg) = b;
      return 0;
    }
    case HOSTK_PARAM_CHARP: {
      if (!has_value) return -EINVAL;
      char* copy = strdup(value.c_str());
      // The module keeps the bare pointer, so the copy must live until unload. Setting the same
      // parameter twice keeps both copies until then.
      l->strings.push_back(copy);
      *static_cast<char**>(p->arg) = copy;
      return 0;
    }
  }
  return -EINVAL;
}

// Undoes the links, closes the object and frees l, which the caller must not touch afterwards.
// Removing l from Loader::modules is the caller's job. Before insmod fills l->uses the first loop
// has nothing to do, so early failures can come here too.
void unload(Loaded* l) {
  for (Loaded* u : l->uses) u->used_by.erase(l);
  dlclose(l->handle);
  for (char* s : l->strings) free(s);
  delete l;
}

// After exit (or a failed init) nothing of the kernel may still point into
// the module's code or data: its memory goes away with dlclose.
void check_gone(Loaded* l) {
  std::string what;
  // bug() does not return, so a module that something still points into never reaches dlclose.
  if (module_leaks(l->mod, &what)) bug("module " + l->name + " unloaded with " + what);
}

}  // namespace

namespace hostk::detail {

struct module* loading_module() { return t_loading; }
void set_loading_module(struct module* m) { t_loading = m; }

bool module_get(struct module* m) {
  auto* l = static_cast<Loaded*>(m->hostk_private);
  // hostk_private is null until insmod has filled it in; such a module is not counted, and the
  // reference is granted.
  if (!l) return true;
  std::lock_guard<std::mutex> g(loader().refs_lock);
  if (l->going) return false;
  ++l->refs;
  return true;
}

// Pairs with a module_get that returned true; a count left above zero makes rmmod answer -EBUSY.
void module_put(struct module* m) {
  auto* l = static_cast<Loaded*>(m->hostk_private);
  if (!l) return;
  std::lock_guard<std::mutex> g(loader().refs_lock);
  --l->refs;
}

bool in_module(const void* p, const struct module* m) {
  if (!p || !m) return false;
  auto* l = static_cast<Loaded*>(m->hostk_private);
  if (!l) return false;
  Dl_info info;
  struct link_map* map = nullptr;
  // dladdr1 finds the loaded object that covers p. Heap and stack addresses belong to none, so
  // they are reported as outside the module.
  if (!dladdr1(p, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map) return false;
  return map == l->map;
}

// Function-local, so subsystems can register from static constructors whatever order the files are
// initialised in.
std::vector<LeakCheck>& leak_checks() {
  static auto* v = new std::vector<LeakCheck>;
  return *v;
}
void add_leak_check(LeakCheck check) { leak_checks().push_back(std::move(check)); }
// Stops at the first check that finds something, so *what describes that one leak.
bool module_leaks(const struct module* m, std::string* what) {
  for (auto& check : leak_checks())
    if (check(m, what)) return true;
  return false;
}

}  // namespace hostk::detail

int hostk::insmod(const std::string& path, const std::string& params, std::string* message) {
  std::string ignored;
  std::string& msg = message ? *message : ignored;
  const std::string name = base_name(path);
  auto refuse = [&](int err, const std::string& why) {
    msg = "insmod: can't insert '" + path + "': " + why;
    return err;
  };
  std::string error;
  // The simulated memory must exist before module code runs, since init may map it. Repeated calls
  // return 0 at once.
  if (boot(&error) != 0) return refuse(-ENOMEM, error);
  Loader& ld = loader();
  std::lock_guard<std::mutex> g(ld.lock);
  // Names are compared after base_name, so "a-b.ko" and "a_b.ko" count as the same module.
  if (ld.modules.count(name)) return refuse(-EEXIST, "File exists");

  ElfInfo elf;
  // The first letter tells read_elf's two messages apart: "No such file..." gives -ENOENT,
  // "Invalid module format" gives -ENOEXEC.
  if (!read_elf(path, &elf, &error)) return refuse(error[0] == 'N' ? -ENOENT : -ENOEXEC, error);

  // Resolve every import before the module is opened.
  std::set<Loaded*> uses;
  // The loop carries on after a miss, so the log names every unknown symbol before the load is
  // refused.
  bool unknown = false;
  for (const auto& sym : elf.imports) {
    if (kernel_exports().count(sym) || toolchain_symbol(sym)) continue;
    Loaded* from = nullptr;
    for (auto& [n, l] : ld.modules)
      if (l->exports.count(sym)) from = l;
    if (from) {
      uses.insert(from);
      continue;
    }
    hostk_printk("<4>%s: Unknown symbol %s (err 0)\n", name.c_str(), sym.c_str());
    unknown = true;
  }
  if (unknown) return refuse(-ENOENT, "unknown symbol in module, or unknown parameter");
  // A module that imports from another names it at build time (as kbuild's
  // extra symbol files do); that module must be the loaded one.
  for (const auto& dep : elf.needed) {
    // Ordinary libraries such as the C library are listed here too; just the names ending in ".ko"
    // are modules.
    if (dep.size() < 3 || dep.compare(dep.size() - 3, 3, ".ko") != 0) continue;
    bool loaded = false;
    for (auto& [n, l] : ld.modules) loaded = loaded || l->soname == dep;
    if (!loaded) {
      hostk_printk("<4>%s: needs module %s loaded first\n", name.c_str(), dep.c_str());
      return refuse(-ENOENT, "unknown symbol in module, or unknown parameter");
    }
  }

  // RTLD_NOW binds functions at once, so a symbol that cannot be bound fails here and not at its
  // first call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    hostk_printk("<3>%s: %s\n", name.c_str(), dlerror());
    return refuse(-ENOEXEC, "Invalid module format");
  }
  auto* l = new Loaded;
  l->name = name;
  l->soname = path.substr(path.find_last_of('/') + 1);
  l->handle = handle;
  dlinfo(handle, RTLD_DI_LINKMAP, &l->map);
  auto* mod = static_cast<struct module*>(dlsym(handle, "__this_module"));
  // dlsym also searches the object's dependencies. A file with no record of its own could yield
  // that of a module it needs, so the record's owner must be this very object.
  struct link_map* owner_map = nullptr;
  Dl_info info;
  if (!mod || !dladdr1(mod, &info, reinterpret_cast<void**>(&owner_map), RTLD_DL_LINKMAP) || owner_map != l->map ||
      std::strcmp(mod->hostk_magic, HOSTK_MODULE_MAGIC) != 0) {
    dlclose(handle);
    delete l;
    return refuse(-ENOEXEC, "Invalid module format");
  }
  l->mod = mod;
  std::snprintf(mod->name, sizeof mod->name, "%s", name.c_str());
  // From here module_get, module_put and in_module recognise the module.
  mod->hostk_private = l;
  for (auto* s = mod->syms; s && s < mod->syms_end; ++s) l->exports.insert(s->name);
  // As the kernel does: a symbol has one owner, else importers would bind
  // to one module while the loader counts them as users of another.
  for (const auto& sym : l->exports) {
    const char* owner = kernel_exports().count(sym) ? "kernel" : nullptr;
    for (auto& [n, other] : ld.modules)
      if (other->exports.count(sym)) owner = n.c_str();
    if (owner) {
      hostk_printk("<3>%s: exports duplicate symbol %s (owned by %s)\n", name.c_str(), sym.c_str(), owner);
      unload(l);
      return refuse(-ENOEXEC, "Invalid module format");
    }
  }

  // Parameters are set before init, which can therefore rely on them. Any bad one ends the load
  // with init not run.
  for (const auto& arg : split_args(params)) {
    size_t eq = arg.find('=');
    // Splits at the first '=', so "opt=a=b" has the value "a=b". Dashes are changed in the key
    // alone.
    std::string key = arg.substr(0, eq), value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    for (char& c : key)
      if (c == '-') c = '_';
    const struct kernel_param_hostk* found = nullptr;
    for (auto* p = mod->params; p && p < mod->params_end; ++p)
      if (key == p->name) found = p;
    int r = found ? set_param(l, found, value, eq != std::string::npos) : -ENOENT;
    if (r != 0) {
      if (found)
        hostk_printk("<3>%s: `%s' invalid for parameter `%s'\n", name.c_str(), value.c_str(), key.c_str());
      else
        hostk_printk("<4>%s: Unknown parameter `%s'\n", name.c_str(), key.c_str());
      unload(l);
      return refuse(r, found ? "Invalid argument" : "unknown symbol in module, or unknown parameter");
    }
  }

  // Linked before init, so a failed init is undone by unload like any other loaded module.
  l->uses = uses;
  for (Loaded* u : uses) u->used_by.insert(l);
  int r = 0;
  // Init runs with ld.lock held, and the mutex is not recursive: init must not call insmod, rmmod,
  // module_loaded or modules.
  if (mod->init) {
    t_loading = mod;
    r = mod->init();
    t_loading = nullptr;
  }
  if (r != 0) {
    check_gone(l);
    unload(l);
    // Callers get a negative errno: -19 passes through, while a positive result such as 1 becomes
    // -EINVAL.
    return refuse(r < 0 ? r : -EINVAL, std::strerror(r < 0 ? -r : EINVAL));
  }
  ld.modules[name] = l;
  msg.clear();
  return 0;
}

int hostk::rmmod(const std::string& name_or_path, std::string* message) {
  std::string ignored;
  std::string& msg = message ? *message : ignored;
  const std::string name = base_name(name_or_path);
  Loader& ld = loader();
  std::lock_guard<std::mutex> g(ld.lock);
  auto it = ld.modules.find(name);
  if (it == ld.modules.end()) {
    msg = "rmmod: can't unload '" + name + "': No such file or directory";
    return -ENOENT;
  }
  Loaded* l = it->second;
  {
    std::lock_guard<std::mutex> r(ld.refs_lock);
    // A module with no exit function cannot be unloaded, as in the kernel. The checks and the
    // setting of going share one hold of refs_lock, so no open can slip in between. The lock is
    // released before exit runs, which lets exit drop references.
    if (!l->used_by.empty() || l->refs > 0 || !l->mod->exit || !*l->mod->exit) {
      msg = "rmmod: can't unload '" + name + "': Resource temporarily unavailable";
      if (!l->used_by.empty()) msg += " (used by " + (*l->used_by.begin())->name + ")";
      return -EBUSY;
    }
    l->going = true;
  }
  (*l->mod->exit)();
  // Must follow exit, which takes the registrations back, and precede unload, which removes the
  // code they would point to.
  check_gone(l);
  ld.modules.erase(it);
  unload(l);
  msg.clear();
  return 0;
}

bool hostk::module_loaded(const std::string& name) {
  std::lock_guard<std::mutex> g(loader().lock);
  return loader().modules.count(base_name(name)) != 0;
}

// The map keeps its keys sorted, so the names come out in alphabetical order, not load order.
std::vector<std::string> hostk::modules() {
  std::lock_guard<std::mutex> g(loader().lock);
  std::vector<std::string> names;
  for (auto& [n, l] : loader().modules) names.push_back(n);
  return names;
}

// Returns a shell-style status, 0 or 1; the errno shows up just as text in *output, which is empty
// on success.
int hostk::run_command(const std::string& line, std::string* output) {
  std::vector<std::string> words = split_args(line);
  std::string msg;
  int r = -EINVAL;
  if (words.size() >= 2 && words[0] == "insmod") {
    std::string host = plat::path(words[1]);
    if (host.empty()) {
      msg = "insmod: can't insert '" + words[1] + "': No such file or directory";
      r = -ENOENT;
    } else {
      std::string params;
      // The parameters are cut from the raw line, not rebuilt from words, because split_args has
      // dropped the quotes there. `label="a b"` must reach insmod with its quotes or it would
      // split into two arguments.
      size_t at = line.find(words[1]) + words[1].size();
      params = at < line.size() ? line.substr(at) : "";
      r = insmod(host, params, &msg);
      if (r != 0) {
        // The message shows the path as typed, not the host path it was mapped to.
        const std::string from = "'" + host + "'", to = "'" + words[1] + "'";
        size_t p = msg.find(from);
        if (p != std::string::npos) msg.replace(p, from.size(), to);
      }
    }
  } else if (words.size() == 2 && words[0] == "rmmod") {
    r = rmmod(words[1], &msg);
  } else {
    msg = "hostk: not a module command: " + line;
  }
  if (output) *output = msg.empty() ? "" : msg + "\n";
  return r == 0 ? 0 : 1;
}
