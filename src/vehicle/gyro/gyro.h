#pragma once
// The motion sensors, proc type "gyro": the accelerometer and the gyroscope,
// two input devices of the SPI sensor, set up at the end-of-line test's
// start and read from then on; one EVENT_PROC_GYRO per pair of samples.
#include <linux/input.h>
#include <cstdint>
#include <cstdio>
#include <sys/time.h>

#include "runtime/rtu.h"

// Events of one read: a sample is the first three.
constexpr int GYRO_EVENTS = 6;

struct proc_gyro : proc {
    input_event recv[2][GYRO_EVENTS];   // 0 accelerometer, 1 gyroscope
    struct timeval time;
    int polling_rate;
    int fd[2];
    FILE *f;
    uint8_t is_gyro_initialized;
};

void proc_gyro_register();
proc *proc_gyro_create();
// The root under which the sensor's sysfs attributes and input devices are
// found; "" (the default) is the real one. Tests point it at a private tree.
void proc_gyro_set_root(const char *root);
