// The module loads of a boot, in their fixed order (the test's own copy of
// the expectation, shared by the unit and the whole-board tests).
#pragma once

inline constexpr const char* kBootModuleLoads[] = {
    "insmod /nand1/driver_files/qv_sensor_front_DUMMY27_drv.ko",
    "insmod /nand1/driver_files/qv_sensor_rear_DUMMY27_drv.ko",
    "insmod /nand1/driver_files/back/qv_capture0_drv.ko",
    "insmod /nand1/driver_files/back/qv_capture1_drv.ko",
    "insmod /nand1/driver_files/back/qv_capture2_drv.ko",
    "insmod /nand1/driver_files/back/qv_capture3_drv.ko",
    "insmod /nand1/driver_files/vpu_manager.ko",
    "insmod /nand1/driver_files/encunit.ko",
    "insmod /nand1/driver_files/vpu_decoder.ko",
    "insmod /nand1/driver_files/back/dispmux.ko lcd_width=480 lcd_height=320",
    "insmod /nand1/driver_files/qv_pmic_drv.ko",
};
