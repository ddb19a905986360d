/* Modules on the host are shared objects that the hostk loader opens. The
 * macros below leave records in named sections of the module (its
 * parameters, exports and module information); module_init emits the
 * module's one visible record, __this_module, through which the loader
 * finds them. */
#ifndef _HOSTK_LINUX_MODULE_H
#define _HOSTK_LINUX_MODULE_H
#include "../linux/kernel.h"

/* One module parameter: arg points at the module's variable, and type tells how wide that variable
   is and how its text is to be read. */
struct kernel_param_hostk {
  const char *name;
  int type;
  void *arg;
};
enum {
  HOSTK_PARAM_INT, HOSTK_PARAM_UINT, HOSTK_PARAM_LONG, HOSTK_PARAM_ULONG,
  HOSTK_PARAM_SHORT, HOSTK_PARAM_USHORT, HOSTK_PARAM_BYTE, HOSTK_PARAM_BOOL,
  HOSTK_PARAM_CHARP
};
struct kernel_symbol {
  const char *name;
  const void *value;
};

/* The pointer pairs are half-open ranges: the first record and one past the last. Both ends are
   null when the module has no record of that kind. */
struct module {
  const char *hostk_magic;
  int (*init)(void);
  /* Points at the constant that holds the exit function, not at the function itself. It is null
     for a module without module_exit, so it must be tested before it is followed. */
  void (*const *exit)(void);
  const struct kernel_param_hostk *params, *params_end;
  const struct kernel_symbol *syms, *syms_end;
  const char *const *info, *const *info_end;
  /* Left empty by module_init, since the module's own source does not state its name here. */
  char name[56];
  void *hostk_private; /* the loader's record */
};
#define HOSTK_MODULE_MAGIC "hostk-module-1"

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

#ifndef __cplusplus
extern struct module __this_module;
#define THIS_MODULE (&__this_module)

/* The linker defines __start_ and __stop_ symbols for a section whose name is a C identifier. Weak
   makes them null instead of a link error when the section is absent, and hidden binds them to
   this module's own section rather than another's. */
#define HOSTK_SECTION_BOUNDS(sec, type) \
  extern const type __start_##sec[] __attribute__((weak, visibility("hidden"))); \
  extern const type __stop_##sec[] __attribute__((weak, visibility("hidden")))
HOSTK_SECTION_BOUNDS(hostk_param, struct kernel_param_hostk);
HOSTK_SECTION_BOUNDS(hostk_ksymtab, struct kernel_symbol);
HOSTK_SECTION_BOUNDS(hostk_modinfo, char *const);
/* Weak, so that a module without module_exit still links and module_init sees a null address. */
extern void (*const __hostk_exitfn)(void) __attribute__((weak, visibility("hidden")));

/* Fills the fields by position, so the order must match struct module. It stores only addresses,
   so module_exit may come later in the source. */
#define module_init(fn) \
  __attribute__((visibility("default"))) struct module __this_module = { \
      HOSTK_MODULE_MAGIC, fn, &__hostk_exitfn, \
      __start_hostk_param, __stop_hostk_param, \
      __start_hostk_ksymtab, __stop_hostk_ksymtab, \
      __start_hostk_modinfo, __stop_hostk_modinfo, "", 0}
#define module_exit(fn) \
  __attribute__((visibility("hidden"))) void (*const __hostk_exitfn)(void) = fn

/* The redeclaration makes the symbol visible outside the shared object. The attribute used keeps a
   record nothing refers to, and the pointer alignment lets the records be walked as one array. */
#define EXPORT_SYMBOL(sym) \
  extern __typeof__(sym) sym __attribute__((visibility("default"))); \
  static const struct kernel_symbol __ksymtab_##sym \
      __attribute__((section("hostk_ksymtab"), used, aligned(sizeof(void *)))) = {#sym, (const void *)&sym}
#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)

/* Two steps are needed so that __LINE__ becomes its number before it is pasted; a single step
   would paste the word itself. */
#define HOSTK_CAT2(a, b) a##b
#define HOSTK_CAT(a, b) HOSTK_CAT2(a, b)
/* Leaves a pointer to a "tag=text" string in the section. The names carry the line number, so two
   of these cannot share a source line. */
#define HOSTK_MODINFO(tag, text) \
  static const char HOSTK_CAT(__modinfo_text_, __LINE__)[] = tag "=" text; \
  static const char *const HOSTK_CAT(__modinfo_, __LINE__) \
      __attribute__((section("hostk_modinfo"), used, aligned(sizeof(void *)))) = HOSTK_CAT(__modinfo_text_, __LINE__)
#define MODULE_LICENSE(t) HOSTK_MODINFO("license", t)
#define MODULE_AUTHOR(t) HOSTK_MODINFO("author", t)
#define MODULE_DESCRIPTION(t) HOSTK_MODINFO("description", t)
#define MODULE_VERSION(t) HOSTK_MODINFO("version", t)
#define MODULE_ALIAS(t) HOSTK_MODINFO("alias", t)
/* MODULE_PARM_DESC(debug, "level") leaves "parm=debug:level". */
#define MODULE_PARM_DESC(p, t) HOSTK_MODINFO("parm", #p ":" t)
/* Expands to nothing, so no device table is recorded. */
#define MODULE_DEVICE_TABLE(type, name)

/* The type word in module_param is pasted onto these two prefixes, one giving the record's type
   code and the other the C type for the check. A new type needs both entries; an unknown word
   fails to compile. */
#define HOSTK_PARAM_TYPE_int HOSTK_PARAM_INT
#define HOSTK_PARAM_TYPE_uint HOSTK_PARAM_UINT
#define HOSTK_PARAM_TYPE_long HOSTK_PARAM_LONG
#define HOSTK_PARAM_TYPE_ulong HOSTK_PARAM_ULONG
#define HOSTK_PARAM_TYPE_short HOSTK_PARAM_SHORT
#define HOSTK_PARAM_TYPE_ushort HOSTK_PARAM_USHORT
#define HOSTK_PARAM_TYPE_byte HOSTK_PARAM_BYTE
#define HOSTK_PARAM_TYPE_bool HOSTK_PARAM_BOOL
#define HOSTK_PARAM_TYPE_charp HOSTK_PARAM_CHARP
#define HOSTK_PARAM_CTYPE_int int
#define HOSTK_PARAM_CTYPE_uint unsigned int
#define HOSTK_PARAM_CTYPE_long long
#define HOSTK_PARAM_CTYPE_ulong unsigned long
#define HOSTK_PARAM_CTYPE_short short
#define HOSTK_PARAM_CTYPE_ushort unsigned short
#define HOSTK_PARAM_CTYPE_byte unsigned char
#define HOSTK_PARAM_CTYPE_bool bool
#define HOSTK_PARAM_CTYPE_charp char *
/* The type check makes a mismatch of variable and parameter type an error. */
#define module_param_named(pname, var, type, perm) \
  static HOSTK_PARAM_CTYPE_##type *__param_check_##pname __attribute__((unused)) = &(var); \
  static const struct kernel_param_hostk __param_##pname \
      __attribute__((section("hostk_param"), used, aligned(sizeof(void *)))) = {#pname, HOSTK_PARAM_TYPE_##type, &(var)}
/* The parameter takes the variable's name; perm is accepted but not recorded. */
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#endif /* !__cplusplus */

#endif
