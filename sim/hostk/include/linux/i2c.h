/*
 * Declares the I2C core for drivers. A driver registers a probe function and a table of device
 * names; a client, which is one chip address on one adapter, comes from i2c_new_device and is
 * handed to probe. The driver then talks to the chip through the client with send and receive, or
 * through the adapter with a list of messages.
 */
#ifndef _HOSTK_LINUX_I2C_H
#define _HOSTK_LINUX_I2C_H
#include "../linux/types.h"
#include "../linux/device.h"
/* The kernel's I2C core; the board's buses live in the board-support base. */
#define I2C_NAME_SIZE 20
#define I2C_M_RD 0x0001
struct i2c_adapter {
  int nr;
  char name[48];
  struct device dev;
  void *hostk_private;
};
struct i2c_client {
  unsigned short flags;
  unsigned short addr;
  char name[I2C_NAME_SIZE];
  struct i2c_adapter *adapter;
  struct device dev;
  void *hostk_private;
};
/* By kernel custom a table of these ends with an entry whose name is empty. The driver_data field
   lets one driver tell chip variants apart in probe. */
struct i2c_device_id {
  char name[I2C_NAME_SIZE];
  unsigned long driver_data;
};
struct i2c_driver {
  int (*probe)(struct i2c_client *client, const struct i2c_device_id *id);
  int (*remove)(struct i2c_client *client);
  struct device_driver driver;
  const struct i2c_device_id *id_table;
  void *hostk_private;
};
struct i2c_board_info {
  char type[I2C_NAME_SIZE];
  unsigned short flags;
  unsigned short addr;
  void *platform_data;
};
/* Expands to two initializers without braces, so the caller can add fields such as platform_data
   within its own braces. */
#define I2C_BOARD_INFO(dev_type, dev_addr) .type = dev_type, .addr = (dev_addr)
/* With I2C_M_RD in flags the message fills buf from the chip, otherwise it sends buf. The 16-bit
   len limits one message to 65535 bytes. */
struct i2c_msg {
  u16 addr;
  u16 flags;
  u16 len;
  u8 *buf;
};
HOSTK_BEGIN_DECLS
int hostk_i2c_register_driver(struct module *owner, struct i2c_driver *drv);
void hostk_i2c_del_driver(struct i2c_driver *drv);
struct i2c_adapter *hostk_i2c_get_adapter(int nr);
void hostk_i2c_put_adapter(struct i2c_adapter *adap);
struct i2c_client *hostk_i2c_new_device(struct i2c_adapter *adap, const struct i2c_board_info *info);
void hostk_i2c_unregister_device(struct i2c_client *client);
/* A register read is usually two messages in one call: a write of the register number, then a
   read. */
int hostk_i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
int hostk_i2c_master_send(const struct i2c_client *client, const char *buf, int count);
int hostk_i2c_master_recv(const struct i2c_client *client, char *buf, int count);
HOSTK_END_DECLS
#define i2c_add_driver(d) hostk_i2c_register_driver(THIS_MODULE, d)
#define i2c_register_driver(o, d) hostk_i2c_register_driver(o, d)
#define i2c_del_driver(d) hostk_i2c_del_driver(d)
#define i2c_get_adapter(n) hostk_i2c_get_adapter(n)
#define i2c_put_adapter(a) hostk_i2c_put_adapter(a)
#define i2c_new_device(a, i) hostk_i2c_new_device(a, i)
#define i2c_unregister_device(c) hostk_i2c_unregister_device(c)
#define i2c_transfer(a, m, n) hostk_i2c_transfer(a, m, n)
#define i2c_master_send(c, b, n) hostk_i2c_master_send(c, b, n)
#define i2c_master_recv(c, b, n) hostk_i2c_master_recv(c, b, n)
static inline void *i2c_get_clientdata(const struct i2c_client *c) { return c->dev.driver_data; }
/* Shares the driver_data slot of the embedded device, so dev_set_drvdata on the client's dev
   overwrites the same pointer. */
static inline void i2c_set_clientdata(struct i2c_client *c, void *d) { c->dev.driver_data = d; }
#endif
