/* dispmux internals shared by its source files. */
#ifndef DISPMUX_MUX_H
#define DISPMUX_MUX_H
#include <linux/types.h>
#include <linux/atomic.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <mach/ost_display.h>
#include <mach/ost_frame.h>
#include "uapi/qv_mux.h"

#define MUX_CHANNELS 4
#define MUX_IN_SLOTS 6
#define MUX_OUT_BUFS 6
#define MUX_OUT_BUF_SIZE 622080u /* a 720 x 576 YUV 4:2:0 picture */
#define MUX_OUT_MAP (MUX_OUT_BUFS * MUX_OUT_BUF_SIZE)
#define MUX_JPEG_HALF QV_MUX_JPEG_HALF_SIZE
#define MUX_JPEG_MAP (2 * MUX_JPEG_HALF)
#define MUX_SNAP_MAX_W 1920
#define MUX_SNAP_MAX_H 1080
#define MUX_FRAME_MAX_W 1920
#define MUX_FRAME_MAX_H 1088
#define MUX_CVBS_W 720
#define MUX_CVBS_H 576
#define MUX_BAR_BYTES (MUX_CVBS_W * MUX_CVBS_H * 2)
#define MUX_WIN_MAX 4096 /* beyond any output; keeps window sums in range */

/* Format codes of the read channels, the scaler and the 2-D engine. */
#define MUX_RDMA_YUV420 24
#define MUX_RDMA_RGB565 10
#define MUX_SCALER_YUV420 3
#define MUX_GRP_RGB565 18
#define MUX_GRP_YUV420 24

/* Display-controller blocks by their static I/O addresses. */
#define MUX_DISP(a) ((kdpc_disp_t *)(unsigned long)(a))
#define MUX_RDMA(a) ((kdpc_rdma_t *)(unsigned long)(a))
#define MUX_WMIX(a) ((kdpc_wmix_t *)(unsigned long)(a))
#define LCD_DISP MUX_DISP(0xF3000000)
#define CVBS_DISP MUX_DISP(0xF3000100)
#define LCD_UI_RDMA MUX_RDMA(0xF3000400)
#define LCD_GUI_RDMA MUX_RDMA(0xF3000500)
#define LCD_VIDEO_RDMA MUX_RDMA(0xF3000600)
#define CVBS_UI_RDMA MUX_RDMA(0xF3000800)
#define CVBS_GUI_RDMA MUX_RDMA(0xF3000900)
#define CVBS_VIDEO_RDMA MUX_RDMA(0xF3000A00)
#define LCD_WMIX MUX_WMIX(0xF3001800)
#define CVBS_WMIX MUX_WMIX(0xF3001900)

struct mux_win {
  int on;
  int x, y, w, h;
};

/* ---- settings and regions (mux_main.c) ---- */
extern int debug_msg;
extern int mux_width, mux_height;           /* LCD size */
extern int mux_ui_pixels;                   /* pixels each UI surface holds */
extern int mux_cvbs_width, mux_cvbs_height; /* composite size */
extern volatile int mux_rotation;
extern volatile int mux_fps;
extern volatile int mux_decoder;
extern volatile int mux_enable;  /* the user's output switch */
extern atomic_t mux_paused;      /* mode switches and the watchdog hold the output off */
extern volatile int mux_lcd_on, mux_cvbs_on;
extern volatile int mux_stopping;
extern struct mux_win mux_zoom, mux_target;
extern struct mux_disp mux_disp;
extern u32 fb_video_pbuf, fb_video_size;
extern u8 *fb_video_vbuf;
extern u32 mux_surface[3];       /* physical addresses of UI surfaces 0, 1, 2 */
extern u32 fb_scaler_pbuf[MUX_OUT_BUFS];
extern u8 *fb_scaler_vbuf[MUX_OUT_BUFS];
extern u32 fb_grp_pbuf;
extern u32 cap_jpeg_pbuf[MUX_CHANNELS];
/* Serialises the commands. */
extern struct mutex mux_cmd_lock;

static inline int mux_active(void) { return mux_enable && !atomic_read(&mux_paused); }
/* The scaler (operation 16) and the 2-D engine (operation 257); negative
 * once they are closed. */
int mux_scale(struct ost_scaler_req *req);
int mux_grp(struct ost_grp_req *req);

/* ---- frame path (mux_path.c) ---- */
/* Held while anything composes, copies or rotates, so a command that
 * changes layout or queues never meets a half-made picture. */
extern struct mutex mux_compose_lock;
extern int mux_redraw; /* channel mask, with mux_compose_lock */
int mux_path_start(void);
void mux_path_stop(void);
void mux_hooks_on(void);
void mux_hooks_off(void);
/* With mux_compose_lock held. */
void mux_clear_queues(void);
/* Wakes the frame path's sleepers: what they wait on may have changed. */
void mux_kick(void);
void mux_clear_buffers(int w, int h);
void mux_display_image(const struct mux_queue_unit *m, const struct mux_queue_unit *s);
void make_color_bar(void);
/* IOCTL_SET_MUX_GUI_ROTATE: hands the rectangle to the queueing thread and
 * waits (about 300 ms at most) until it has been rotated. */
void mux_gui_rotate(const struct mux_rect *r);
/* Snapshot side. */
void mux_snap_set(const struct mux_zoom_rect *z);
u32 mux_jpeg_done(u32 value);
u32 mux_live_copy_done(u32 value);
void mux_live_copy(void);
/* IOCTL_SET_MUX_JPEG: the four records (addresses already checked and set). */
void mux_set_jpeg(const struct jpeg_queue_unit *j);
/* A copy of the JPEG record of ch. */
void mux_get_jpeg(int ch, struct mux_queue_unit *out);

/* ---- motion detection and statistics (mux_motion.c) ---- */
extern unsigned int mux_cnt[2], mux_pop[2], mux_vsync;
void mux_motion_init(void);
void mux_motion_detecting(int ch, u32 luma);
long mux_motion_set_param(const struct PARAM *p);
long mux_motion_control(const struct MOTION *m);
long mux_motion_detect(int __user *out);
void kerneltimer_init(void);
void kerneltimer_exit(void);
#endif
