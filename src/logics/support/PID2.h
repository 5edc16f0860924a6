#pragma once
#include <cstdint>

// A small PID controller over three doubles owned by its user (input,
// output, setpoint). Kp is a proportional band: P = e x (max - min) / Kp.
// The integral integrates by the trapezoid rule inside the output limits
// while |e| is at least the integration threshold, and is pulled back by
// the excess when the output saturates (back-calculation). Time is in
// seconds; the caller passes its own now.
//
// No value that is not finite enters the state: every setter refuses one,
// and a computed integral that is not finite keeps the previous one, so one
// bad reading can never leave the controller at NaN for good.

struct PID2 {
    double* input;
    double* output;
    double* setpoint;
    double lastOutput; // of the last computation, before back-calculation
    double kp;         // proportional band
    double ki;         // integral time
    double kd;         // derivative gain
    double outMax;
    double outMin;
    double integrationThreshold;
    double bias;
    double integral;
    double prevIntegrationError; // 0 when the last step did not integrate
    double lastError;
    double lastComputeTime; // 0 = none
    double sampleTime;
    int32_t direction; // 0 direct, 1 reverse
    uint8_t integrated;
};

// Sample time 1.0, integral, errors and time 0; limits 0..100, direction 0,
// then the gains through PID2_tune. Gives 0.
int PID2_init(PID2* pid, double* input, double* output, double* setpoint, double kp, double ki, double kd,
              double integrationThreshold, double bias);
// Ignored when a gain is below 0 or not finite, or Kp is 0 (a band of 0
// would divide by zero); otherwise stored, negated in reverse direction.
void PID2_tune(PID2* pid, double kp, double ki, double kd);
// Ignored unless seconds is finite and above 0; re-tunes with the stored gains.
void PID2_setsampletime(PID2* pid, double seconds);
// Logged; ignored unless both are finite and minimum < maximum. Brings the
// current output inside the new limits.
void PID2_limits(PID2* pid, double minimum, double maximum);
// A change of direction negates the three gains.
void PID2_direction(PID2* pid, int32_t direction);
// 1 when a sample time has passed since the last computation; with none
// yet, records now and gives 0.
int PID2_need_compute(PID2* pid, double now);
// One step of the controller; gives 1.
int PID2_compute(PID2* pid, double now);
// Bumpless transfer: the output becomes value (clamped into the limits) and
// the integral takes what P, D and the bias leave; the next PID2_need_compute
// only records its time. A value that is not finite forces nothing.
void PID2_setOutput(PID2* pid, double value);
