/*
 * Gives drivers the device structure, the calls that create and destroy classes and devices, and
 * the dev_ message macros. A driver creates a class first, then devices in it by device number,
 * and destroys a device by that same class and number.
 */
#ifndef _HOSTK_LINUX_DEVICE_H
#define _HOSTK_LINUX_DEVICE_H
#include "../linux/types.h"
#include "../linux/kdev_t.h"
#include "../linux/err.h"
struct module;
struct device_driver {
  const char *name;
  struct module *owner;
};
struct device {
  struct device *parent;
  const char *init_name;
  hostk_dev_t devt;
  void *driver_data;
  void *platform_data;
  struct device_driver *driver;
  void *hostk_private;
};
#ifdef __cplusplus
/* The word class is a keyword in C++, so the type has another tag there; to both languages it is
   only an opaque pointer. */
typedef struct hostk_class hostk_class_t;
#else
struct class;
typedef struct class hostk_class_t;
#endif
HOSTK_BEGIN_DECLS
hostk_class_t *hostk_class_create(struct module *owner, const char *name);
void hostk_class_destroy(hostk_class_t *cls);
struct device *hostk_device_create(hostk_class_t *cls, struct device *parent, hostk_dev_t devt, void *drvdata,
                                   const char *fmt, ...) __attribute__((format(printf, 5, 6)));
void hostk_device_destroy(hostk_class_t *cls, hostk_dev_t devt);
HOSTK_END_DECLS
#define class_create(owner, name) hostk_class_create(owner, name)
#define class_destroy(c) hostk_class_destroy(c)
#define device_create hostk_device_create
#define device_destroy(c, d) hostk_device_destroy(c, d)
static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
/* The dev argument is dropped, so messages don't name the device. The format must be a string
   literal, as the level prefix is pasted onto it. */
#define dev_err(dev, fmt, ...) hostk_printk("<3>" fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) hostk_printk("<4>" fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) hostk_printk("<6>" fmt, ##__VA_ARGS__)
/* The dead branch lets the compiler check the arguments against the format, but they are not
   evaluated. */
#define dev_dbg(dev, fmt, ...) ({ if (0) hostk_printk("<7>" fmt, ##__VA_ARGS__); 0; })
#endif
