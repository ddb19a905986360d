/* Display controller (KDPC family), vsync, scaler and 2-D engine. Declared
 * here; they come with the display work. */
#ifndef _MACH_OST_DISPLAY_H
#define _MACH_OST_DISPLAY_H
#include <mach/ost_bsp.h>
/* Gives module code what it needs to drive the display: register blocks for reading and mixing
   picture layers, two vsync waits, and a scaler and a 2-D engine reached through open, ioctl and
   release functions. The register blocks stay opaque, so callers hand over pointers and leave
   every register write to the functions. In a host build the macros at the end turn the plain
   names into hostk_ names, so module source calls them unchanged; a source that defines HOSTK_IMPL
   keeps the names apart. */
struct file;
struct inode;

/* Register blocks of the display controller. */
typedef struct kdpc_disp kdpc_disp_t;  /* display device (size, off) */
/* Incomplete here, like the display and mixer types beside it: includers can hold and pass a
   pointer but can't allocate, copy or look into one. */
typedef struct kdpc_rdma kdpc_rdma_t;  /* read channel */
typedef struct kdpc_wmix kdpc_wmix_t;  /* mixer */

/* Scaler: operation 16 scales one YUV 4:2:0 window into another picture. */
#define OST_SCALER_SCALE 16
/* Source and destination have the same layout: three plane addresses, a format, the size of the
   whole picture and a window inside it. Addresses are 32 bits wide. */
struct ost_scaler_req {
  unsigned int src_Yaddr, src_Uaddr, src_Vaddr;
  unsigned int src_fmt;
  unsigned int src_ImgWidth, src_ImgHeight;
  /* The window is given by its four edges, not by a corner and a size as in ost_grp_req, so values
     can't be carried over from one request to the other unchanged. */
  unsigned int src_winLeft, src_winTop, src_winRight, src_winBottom;
  unsigned int dest_Yaddr, dest_Uaddr, dest_Vaddr;
  unsigned int dest_fmt;
  unsigned int dest_ImgWidth, dest_ImgHeight;
  unsigned int dest_winLeft, dest_winTop, dest_winRight, dest_winBottom;
};

/* 2-D engine: operation 257 copies or rotates a window. */
#define OST_GRP_ROTATE 257
/* Codes for the rotation field, not degrees: a half turn is 6, not 180. */
#define OST_GRP_ROT_90 5
#define OST_GRP_ROT_180 6
#define OST_GRP_ROT_270 7
struct ost_grp_req {
  unsigned int src_addr[3];
  unsigned int src_fmt;
  unsigned int src_img_width, src_img_height;
  unsigned int src_x, src_y, src_width, src_height;
  unsigned int dst_addr[3];
  unsigned int dst_fmt;
  unsigned int dst_img_width, dst_img_height;
  /* Just a corner, with no size: the area written follows from the source window and the rotation.
     A 480x320 window turned by 90 degrees covers 320x480 from here, and that must fit the
     destination picture. */
  unsigned int dst_x, dst_y;
  unsigned int rotation;
};

OST_BEGIN_DECLS
void OST_SYM(KDPC_DISP_GetSize)(kdpc_disp_t *disp, unsigned int *width, unsigned int *height);
void OST_SYM(KDPC_DISP_TurnOff)(kdpc_disp_t *disp);
void OST_SYM(KDPC_RDMA_SetBase)(kdpc_rdma_t *rdma, unsigned int y, unsigned int u, unsigned int v);
void OST_SYM(KDPC_RDMA_SetSize)(kdpc_rdma_t *rdma, unsigned int width, unsigned int height);
void OST_SYM(KDPC_RDMA_SetOffset)(kdpc_rdma_t *rdma, unsigned int format, unsigned int width);
void OST_SYM(KDPC_RDMA_SetFormat)(kdpc_rdma_t *rdma, unsigned int format);
void OST_SYM(KDPC_RDMA_SetScale)(kdpc_rdma_t *rdma, unsigned int xscale, unsigned int yscale);
void OST_SYM(KDPC_RDMA_SetInterlace)(kdpc_rdma_t *rdma, unsigned int interlaced);
void OST_SYM(KDPC_RDMA_SetColorConvert)(kdpc_rdma_t *rdma, unsigned int on, unsigned int mode);
void OST_SYM(KDPC_RDMA_Enable)(kdpc_rdma_t *rdma, unsigned int on);
void OST_SYM(KDPC_WMIX_SetPosition)(kdpc_wmix_t *wmix, unsigned int layer, unsigned int x, unsigned int y);
void OST_SYM(KDPC_WMIX_SetChromaKey)(kdpc_wmix_t *wmix, unsigned int layer, unsigned int on, unsigned int key,
                                  unsigned int mask);
void OST_SYM(KDPC_WMIX_SetUpdate)(kdpc_wmix_t *wmix);
/* Neither wait returns a value, so a caller can't learn from it whether a vsync really came. */
void OST_SYM(ovk_vsync0_wait)(void);
void OST_SYM(ovk_vsync1_wait)(void);
/* These have the signatures of the kernel's open, unlocked_ioctl and release file operations, so
   they fit a file_operations table and can also be called directly with a struct file. */
int OST_SYM(ostxxx_scaler_open)(struct inode *inode, struct file *filp);
long OST_SYM(ostxxx_scaler_ioctl)(struct file *filp, unsigned int cmd, unsigned long arg);
int OST_SYM(ostxxx_scaler_release)(struct inode *inode, struct file *filp);
int OST_SYM(ostxxx_grp_open)(struct inode *inode, struct file *filp);
long OST_SYM(ostxxx_grp_ioctl)(struct file *filp, unsigned int cmd, unsigned long arg);
int OST_SYM(ostxxx_grp_release)(struct inode *inode, struct file *filp);
OST_END_DECLS

#if defined(__HOSTK__) && !defined(HOSTK_IMPL)
#define KDPC_DISP_GetSize hostk_KDPC_DISP_GetSize
#define KDPC_DISP_TurnOff hostk_KDPC_DISP_TurnOff
#define KDPC_RDMA_SetBase hostk_KDPC_RDMA_SetBase
#define KDPC_RDMA_SetSize hostk_KDPC_RDMA_SetSize
#define KDPC_RDMA_SetOffset hostk_KDPC_RDMA_SetOffset
#define KDPC_RDMA_SetFormat hostk_KDPC_RDMA_SetFormat
#define KDPC_RDMA_SetScale hostk_KDPC_RDMA_SetScale
#define KDPC_RDMA_SetInterlace hostk_KDPC_RDMA_SetInterlace
#define KDPC_RDMA_SetColorConvert hostk_KDPC_RDMA_SetColorConvert
#define KDPC_RDMA_Enable hostk_KDPC_RDMA_Enable
#define KDPC_WMIX_SetPosition hostk_KDPC_WMIX_SetPosition
#define KDPC_WMIX_SetChromaKey hostk_KDPC_WMIX_SetChromaKey
#define KDPC_WMIX_SetUpdate hostk_KDPC_WMIX_SetUpdate
#define ovk_vsync0_wait hostk_ovk_vsync0_wait
#define ovk_vsync1_wait hostk_ovk_vsync1_wait
#define ostxxx_scaler_open hostk_ostxxx_scaler_open
#define ostxxx_scaler_ioctl hostk_ostxxx_scaler_ioctl
#define ostxxx_scaler_release hostk_ostxxx_scaler_release
#define ostxxx_grp_open hostk_ostxxx_grp_open
#define ostxxx_grp_ioctl hostk_ostxxx_grp_ioctl
#define ostxxx_grp_release hostk_ostxxx_grp_release
#endif
#endif
