/* dispmux: load and unload, parameters, the board's regions and engines,
 * and the file operations of "/dev/qv_mux". */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/device.h>
#include <linux/mm.h>
#include <linux/io.h>
#include <linux/string.h>
#include <mach/ost_pmap.h>
#include "compat.h"
#include "mux.h"

/* Brings the mux module up and down and holds the globals its sources share. mux_init checks the
   LCD size, sets the state, maps the reserved regions, opens the scaler and the 2-D engine, then
   starts the path, the hooks and the timer before the character device appears. mux_exit goes the
   other way, so the device goes first and the mappings last, and a failed load jumps to the label
   that undoes just the steps already done. mux_scale and mux_grp reach the engines through file
   objects the module itself owns. */
#define MUX_MAJOR 217
#define MUX_NAME "qv_mux"

static int lcd_width = 480;
static int lcd_height = 320;
static int cvbs_gui;
/* Permission 0 keeps the parameters out of sysfs, so they are set at load and the sizes derived
   from them stay valid. */
module_param(lcd_width, int, 0);
module_param(lcd_height, int, 0);
module_param(cvbs_gui, int, 0);

int debug_msg;
int mux_width, mux_height;
int mux_ui_pixels;
int mux_cvbs_width = MUX_CVBS_W, mux_cvbs_height = MUX_CVBS_H;
/* volatile forces a real load or store at each access, but it gives no ordering between variables
   and makes no update atomic. mux_paused is counted up and down, so it is an atomic_t. */
volatile int mux_rotation = 3;
volatile int mux_fps = 30;
volatile int mux_decoder;
volatile int mux_enable = 1;
atomic_t mux_paused = ATOMIC_INIT(0);
volatile int mux_lcd_on = 1, mux_cvbs_on;
volatile int mux_stopping;
struct mux_win mux_zoom, mux_target;
struct mux_disp mux_disp;
u32 fb_video_pbuf, fb_video_size;
u8 *fb_video_vbuf;
u32 mux_surface[3];
u32 fb_scaler_pbuf[MUX_OUT_BUFS];
u8 *fb_scaler_vbuf[MUX_OUT_BUFS];
u32 fb_grp_pbuf;
u32 cap_jpeg_pbuf[MUX_CHANNELS];
DEFINE_MUTEX(mux_cmd_lock);

long mux_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);

static struct class *mux_class;
static struct device *mux_device;
static int chrdev_ok;
static u8 *fb_scaler_base;
static u8 *fb_grp_vbuf;
static u32 fb_jpeg_pbuf;
static struct file scaler_file, grp_file;
static int scaler_open, grp_open;

/* Calls the scaler driver's ioctl function directly with a kernel pointer as its argument. Before
   open_engines and after close_engines it returns -EBADF. */
int mux_scale(struct ost_scaler_req *req) {
  if (!scaler_open) return -EBADF;
  return (int)ostxxx_scaler_ioctl(&scaler_file, OST_SCALER_SCALE, (unsigned long)req);
}

int mux_grp(struct ost_grp_req *req) {
  if (!grp_open) return -EBADF;
  return (int)ostxxx_grp_ioctl(&grp_file, OST_GRP_ROTATE, (unsigned long)req);
}

static int mux_open(struct inode *inode, struct file *filp) {
  (void)inode;
  (void)filp;
  if (debug_msg) printk("MUX : [QV_MUX Driver :  OPEN OK]\n");
  return 0;
}

/* The engines stay open for the threads: they are the module's, not the
 * opener's. */
static int mux_release(struct inode *inode, struct file *filp) {
  (void)inode;
  (void)filp;
  return 0;
}

/* The snapshot buffers from the start of the caller's mapping; a longer
 * mapping (the recorder asks for 0xFD2000 bytes) is left unbacked past them. */
static int mux_mmap(struct file *filp, struct vm_area_struct *vma) {
  unsigned long len = vma->vm_end - vma->vm_start;
  (void)filp;
  /* A mapping shorter than the buffers is refused, since the remap below would run past its end.
     Mappings are whole pages, so one that passes also holds the page-aligned size. */
  if (len < MUX_JPEG_MAP) return -EINVAL;
  vma->vm_flags |= VM_IO | VM_RESERVED;
  vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
  /* Takes a page frame number, hence the shift of the physical address. The offset given to mmap
     is not used; the mapping starts at the first snapshot buffer. */
  if (remap_pfn_range(vma, vma->vm_start, fb_jpeg_pbuf >> PAGE_SHIFT, PAGE_ALIGN(MUX_JPEG_MAP),
                      vma->vm_page_prot)) {
    printk("[QV_MUX Driver : remap_pfn_range FAILED]\n");
    return -EAGAIN;
  }
  if (debug_msg) printk("MUX : [QV_MUX Driver :  MMAP OK]\n");
  return 0;
}

static const struct file_operations mux_fops = {
    .owner = THIS_MODULE,
    .open = mux_open,
    .release = mux_release,
    .mmap = mux_mmap,
    .unlocked_ioctl = mux_ioctl,
};

/* Must run before map_regions, which sizes the surfaces from mux_width and mux_height.
   mux_ui_pixels keeps the size at load, as the limit for later LCD size changes. */
static void mux_state_init(void) {
  mux_width = lcd_width;
  mux_height = lcd_height;
  mux_ui_pixels = lcd_width * lcd_height;
  mux_cvbs_width = MUX_CVBS_W;
  mux_cvbs_height = MUX_CVBS_H;
  mux_rotation = 3;
  mux_fps = 30;
  mux_decoder = 0;
  mux_enable = 1;
  atomic_set(&mux_paused, 0);
  mux_lcd_on = 1;
  mux_cvbs_on = 0;
  mux_stopping = 0;
  /* The leading 0 leaves both zoom windows off, though they carry a size. */
  mux_zoom = (struct mux_win){0, 0, 0, lcd_width / 2, lcd_height / 2};
  mux_target = mux_zoom;
  memset(&mux_disp, 0, sizeof mux_disp);
  mux_disp.mode = MUX_DISP_FULL;
  mux_disp.ch = 0;
  mux_disp.second_ch = 1;
  /* The default small window is the lower right quarter: on 480 x 320 it sits at 240,160 and
     measures 240 x 160. */
  mux_disp.x = lcd_width / 2;
  mux_disp.y = lcd_height / 2;
  mux_disp.w = lcd_width / 2;
  mux_disp.h = lcd_height / 2;
}

/* The LCD size must fit an output buffer. */
static int size_fits(int w, int h) {
  /* The limits on the sides come before the product and so bound it. 480 x 320 needs 230400 bytes. */
  return w > 0 && h > 0 && !(w & 1) && !(h & 1) && w <= MUX_WIN_MAX && h <= MUX_WIN_MAX &&
         (u32)w * (u32)h * 3 / 2 <= MUX_OUT_BUF_SIZE;
}

/* Works from any stage of map_regions: pointers not yet mapped are NULL and skipped, and a second
   call finds nothing to do. fb_scaler_vbuf points into the one fb_scaler_base mapping, so its
   entries are only cleared. */
static void unmap_regions(void) {
  int i;
  if (fb_video_vbuf) iounmap(fb_video_vbuf);
  if (fb_scaler_base) iounmap(fb_scaler_base);
  if (fb_grp_vbuf) iounmap(fb_grp_vbuf);
  fb_video_vbuf = fb_scaler_base = fb_grp_vbuf = NULL;
  for (i = 0; i < MUX_OUT_BUFS; i++) fb_scaler_vbuf[i] = NULL;
}

/* pm holds a usable base only when this returns 0. A missing region and one that is too small both
   give -ENOMEM. */
static int lookup(const char *name, pmap_t *pm, u32 need) {
  memset(pm, 0, sizeof *pm);
  if (pmap_get_info(name, pm) != 0 || pm->size < need) {
    printk("QV_MUX[Err] : reserved region %s missing or smaller than %u bytes\n", name, need);
    return -ENOMEM;
  }
  return 0;
}

static int map_regions(void) {
  pmap_t pm;
  /* Bytes of one UI surface at two bytes a pixel: 480 x 320 gives 307200. */
  u32 ui = (u32)mux_width * (u32)mux_height * 2, map;
  int i;

  /* The colour bar and the composite GUI read 720 x 576 pixels from
   * surface 0, more than three panel surfaces may span. */
  map = 3 * ui > MUX_BAR_BYTES ? 3 * ui : MUX_BAR_BYTES;
  /* Nothing is mapped yet, so this returns directly; later failures go through fail. */
  if (lookup("fb_video", &pm, map)) return -ENOMEM;
  fb_video_pbuf = pm.base;
  fb_video_size = map;
  fb_video_vbuf = ioremap(pm.base, PAGE_ALIGN(map));
  if (!fb_video_vbuf) goto fail;
  /* Surface 2 lies in the middle and surface 1 last: with ui at 307200 they start at offsets
     307200 and 614400. */
  mux_surface[0] = pm.base;
  mux_surface[2] = pm.base + ui;
  mux_surface[1] = pm.base + 2 * ui;
  /* ui / 2 is the number of 16-bit pixels. 0xF81F is RGB565 magenta, full red and blue without
     green; surfaces 2 and 1 are filled, surface 0 is not written here. */
  for (i = 0; i < (int)(ui / 2); i++) {
    ((u16 *)(fb_video_vbuf + ui))[i] = 0xF81F;
    ((u16 *)(fb_video_vbuf + 2 * ui))[i] = 0xF81F;
  }

  if (lookup("fb_scale", &pm, MUX_OUT_MAP)) goto fail;
  printk(" ++++++ fb_scaler : pbuf = %08X\n", pm.base);
  printk(" ++++++ fb_scaler : size = %08X\n", pm.size);
  fb_scaler_base = ioremap(pm.base, PAGE_ALIGN(MUX_OUT_MAP));
  if (!fb_scaler_base) goto fail;
  for (i = 0; i < MUX_OUT_BUFS; i++) {
    /* One region is cut into equal slices, and the physical and virtual address of a slice share
       the same index. */
    fb_scaler_pbuf[i] = pm.base + i * MUX_OUT_BUF_SIZE;
    fb_scaler_vbuf[i] = fb_scaler_base + i * MUX_OUT_BUF_SIZE;
    if (debug_msg) {
      printk("MUX : fb_scaler_pbuf[%d] = %08X\n", i, fb_scaler_pbuf[i]);
      printk("MUX : fb_scaler_vbuf[%d] = %p\n", i, fb_scaler_vbuf[i]);
    }
  }

  /* The rotation buffer takes the largest output picture whatever the
   * LCD size becomes. */
  map = 2 * ui > MUX_OUT_BUF_SIZE ? 2 * ui : MUX_OUT_BUF_SIZE;
  /* The region must hold the 2 * ui bytes skipped at its start plus the rotation buffer behind
     them. */
  if (lookup("fb_g2d0", &pm, 2 * ui + map)) goto fail;
  fb_grp_pbuf = pm.base + 2 * ui;
  fb_grp_vbuf = ioremap(fb_grp_pbuf, PAGE_ALIGN(2 * ui));
  if (!fb_grp_vbuf) goto fail;

  if (lookup("fb_jpeg", &pm, MUX_JPEG_MAP)) goto fail;
  fb_jpeg_pbuf = pm.base;
  /* Channels 0 and 2 share the first half, 1 and 3 the second. No kernel mapping is made; mux_mmap
     and the still commands work from the physical address. */
  cap_jpeg_pbuf[0] = cap_jpeg_pbuf[2] = pm.base;
  cap_jpeg_pbuf[1] = cap_jpeg_pbuf[3] = pm.base + MUX_JPEG_HALF;
  return 0;
fail:
  unmap_regions();
  return -ENOMEM;
}

/* The open flags decide what to release, so open_engines can call this with only the scaler open.
   Clearing them makes later requests fail with -EBADF. */
static void close_engines(void) {
  if (scaler_open) ostxxx_scaler_release(NULL, &scaler_file);
  if (grp_open) ostxxx_grp_release(NULL, &grp_file);
  scaler_open = grp_open = 0;
}

static int open_engines(void) {
  memset(&scaler_file, 0, sizeof scaler_file);
  memset(&grp_file, 0, sizeof grp_file);
  if (ostxxx_scaler_open(NULL, &scaler_file) != 0) {
    printk("QV_MUX[Err] : unable to open the scaler\n");
    return -ENODEV;
  }
  scaler_open = 1;
  if (ostxxx_grp_open(NULL, &grp_file) != 0) {
    printk("QV_MUX[Err] : unable to open the 2-D engine\n");
    close_engines();
    return -ENODEV;
  }
  grp_open = 1;
  return 0;
}

/* Surface 0 on the composite output as the GUI, keyed on magenta, over the
 * colour bar; the LCD off. */
static void setup_cvbs_gui(void) {
  KDPC_RDMA_Enable(LCD_VIDEO_RDMA, 0);
  KDPC_RDMA_Enable(CVBS_GUI_RDMA, 1);
  KDPC_WMIX_SetPosition(CVBS_WMIX, 1, 0, 1);
  /* The mask keeps the top 5, 6 and 5 bits of red, green and blue, the bits an RGB565 pixel has,
     so the key matches 0xF81F however its low bits are filled in. */
  KDPC_WMIX_SetChromaKey(CVBS_WMIX, 1, 1, 0xFF00FF, 0xF8FCF8);
  KDPC_RDMA_SetFormat(CVBS_GUI_RDMA, MUX_RDMA_RGB565);
  KDPC_RDMA_SetOffset(CVBS_GUI_RDMA, MUX_RDMA_RGB565, MUX_CVBS_W);
  KDPC_RDMA_SetColorConvert(CVBS_GUI_RDMA, 0, 0);
  KDPC_RDMA_SetSize(CVBS_GUI_RDMA, MUX_CVBS_W, MUX_CVBS_H);
  /* RGB565 has a single plane, so all three plane addresses are the same. */
  KDPC_RDMA_SetBase(CVBS_GUI_RDMA, mux_surface[0], mux_surface[0], mux_surface[0]);
  KDPC_RDMA_Enable(CVBS_GUI_RDMA, 1);
  KDPC_WMIX_SetUpdate(CVBS_WMIX);
  KDPC_RDMA_Enable(LCD_UI_RDMA, 0);
  KDPC_RDMA_Enable(LCD_GUI_RDMA, 0);
  KDPC_RDMA_Enable(LCD_VIDEO_RDMA, 0);
  KDPC_WMIX_SetUpdate(LCD_WMIX);
  make_color_bar();
  KDPC_DISP_TurnOff(LCD_DISP);
}

static int __init mux_init(void) {
  int ret;
  if (debug_msg) printk("MUX : Qorvane MUX Driver ver 1.4.0 (2013/11/04)\n");
  if (!size_fits(lcd_width, lcd_height)) {
    printk("QV_MUX[Err] : LCD size %dx%d does not fit the output buffers\n", lcd_width, lcd_height);
    return -EINVAL;
  }
  mux_state_init();
  /* map_regions undoes its own partial work, so a failure here needs no label. */
  ret = map_regions();
  if (ret) return ret;
  mutex_lock(&mux_compose_lock);
  mux_clear_buffers(mux_width, mux_height);
  mux_clear_queues();
  mutex_unlock(&mux_compose_lock);
  ret = open_engines();
  if (ret) goto fail_regions;
  if (cvbs_gui) setup_cvbs_gui();
  mux_motion_init();
  ret = mux_path_start();
  /* Only the engines and regions are undone here; the path, hooks and timer are stopped only after
     a successful start. */
  if (ret) goto fail_engines;
  mux_hooks_on();
  kerneltimer_init();

  if (register_chrdev(MUX_MAJOR, MUX_NAME, &mux_fops) < 0)
    printk("QV_MUX[Err] : unable to get major %d for QV_MUX device \n", MUX_MAJOR);
  else
    chrdev_ok = 1;
  mux_class = class_create(THIS_MODULE, MUX_NAME);
  if (IS_ERR_OR_NULL(mux_class)) {
    printk("QV_MUX[Err] : unable to create the class %s\n", MUX_NAME);
    /* PTR_ERR of NULL is 0, which would report success for a failed load, so NULL becomes -ENOMEM. */
    ret = mux_class ? PTR_ERR(mux_class) : -ENOMEM;
    mux_class = NULL;
    goto fail_chrdev;
  }
  /* register_chrdev covers minors 0 to 255 of the major, so minor 1 reaches mux_fops. */
  mux_device = device_create(mux_class, NULL, MKDEV(MUX_MAJOR, 1), NULL, MUX_NAME);
  if (IS_ERR_OR_NULL(mux_device)) {
    printk("QV_MUX[Err] : unable to create the device %s\n", MUX_NAME);
    ret = mux_device ? PTR_ERR(mux_device) : -ENOMEM;
    mux_device = NULL;
    goto fail_class;
  }
  return 0;

/* The labels fall through, each undoing one stage more, in the reverse order of mux_init. */
fail_class:
  class_destroy(mux_class);
  mux_class = NULL;
fail_chrdev:
  if (chrdev_ok) unregister_chrdev(MUX_MAJOR, MUX_NAME);
  chrdev_ok = 0;
  kerneltimer_exit();
  mux_hooks_off();
  mux_path_stop();
fail_engines:
  close_engines();
fail_regions:
  unmap_regions();
  return ret;
}

static void __exit mux_exit(void) {
  if (mux_device) device_destroy(mux_class, MKDEV(MUX_MAJOR, 1));
  if (mux_class) class_destroy(mux_class);
  mux_device = NULL;
  mux_class = NULL;
  if (chrdev_ok) unregister_chrdev(MUX_MAJOR, MUX_NAME);
  chrdev_ok = 0;
  /* With the device gone no new command can start. Timer, hooks and path stop before the engines
     close and the buffers are unmapped, since the threads use both. */
  kerneltimer_exit();
  mux_hooks_off();
  mux_path_stop();
  close_engines();
  unmap_regions();
}

module_init(mux_init);
module_exit(mux_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("QV_MUX Driver");
MODULE_PARM_DESC(lcd_width, "LCD output width in pixels");
MODULE_PARM_DESC(lcd_height, "LCD output height in pixels");
MODULE_PARM_DESC(cvbs_gui, "show the UI surface on the composite output");
