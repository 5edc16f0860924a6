/*
 * Computes a control output from the difference of setpoint and input, reaching the caller's
 * doubles through stored pointers. The caller asks PID2_need_compute whether a step is due and
 * then runs PID2_compute, which leaves integral, last error and time for the next step.
 * PID2_setOutput rewrites the integral to match a forced output and clears the time, so that
 * timing starts afresh.
 */
#include "logics/support/PID2.h"

#include "foundation/wrintf.h"

#include <cmath>
#include <cstring>

int PID2_init(PID2* pid, double* input, double* output, double* setpoint, double kp, double ki, double kd,
              double integrationThreshold, double bias)
{
    memset(pid, 0, sizeof *pid);
    pid->input = input;
    pid->output = output;
    pid->setpoint = setpoint;
    pid->integrationThreshold = std::isfinite(integrationThreshold) ? integrationThreshold : 0.0;
    pid->bias = std::isfinite(bias) ? bias : 0.0;
    pid->sampleTime = 1.0;
    pid->outMin = 0.0;
    pid->outMax = 100.0;
    PID2_limits(pid, 0.0, 100.0);
    // The direction must be settled before the gains, because PID2_tune takes their sign from it.
    PID2_direction(pid, 0);
    PID2_tune(pid, kp, ki, kd);
    return 0;
}

void PID2_tune(PID2* pid, double kp, double ki, double kd)
{
    if (!std::isfinite(kp) || !std::isfinite(ki) || !std::isfinite(kd))
        return;
    if (kp < 0 || ki < 0 || kd < 0 || kp == 0)
        return;
    double sign = pid->direction == 1 ? -1.0 : 1.0;
    pid->kp = sign * kp;
    pid->ki = sign * ki;
    pid->kd = sign * kd;
}

void PID2_setsampletime(PID2* pid, double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0)
        return;
    pid->sampleTime = seconds;
    // Leaves the gains as they are: in direct action the same values are stored again, and in
    // reverse the negative stored Kp is refused.
    PID2_tune(pid, pid->kp, pid->ki, pid->kd);
}

void PID2_limits(PID2* pid, double minimum, double maximum)
{
    wrintf("PID2_limits: %2.2lf - %2.2lf\r\n", minimum, maximum);
    if (!std::isfinite(minimum) || !std::isfinite(maximum) || !(minimum < maximum))
        return;
    pid->outMin = minimum;
    pid->outMax = maximum;
    // A null output is tolerated here only; a step needs all three pointers.
    if (pid->output == nullptr)
        return;
    if (*pid->output > maximum)
        *pid->output = maximum;
    else if (*pid->output < minimum)
        *pid->output = minimum;
}

void PID2_direction(PID2* pid, int32_t direction)
{
    // Compared before the new direction is stored, so setting the same one twice does not flip the
    // gains.
    if (direction != pid->direction) {
        pid->kp = -pid->kp;
        pid->ki = -pid->ki;
        pid->kd = -pid->kd;
    }
    pid->direction = direction;
}

int PID2_need_compute(PID2* pid, double now)
{
    if (pid->lastComputeTime == 0) {
        pid->lastComputeTime = now;
        return 0;
    }
    return now - pid->lastComputeTime >= pid->sampleTime ? 1 : 0;
}

// The proportional factor span / Kp; 0 while no band was ever accepted.
static double PID2_Gain(const PID2* pid)
{
    // With limits 0 to 100 and a band of 50 the factor is 2, so an error of 10 gives P = 20.
    return pid->kp != 0 ? (pid->outMax - pid->outMin) / pid->kp : 0.0;
}

int PID2_compute(PID2* pid, double now)
{
    double gain = PID2_Gain(pid);
    double e = *pid->setpoint - *pid->input;
    if (!std::isfinite(e)) {
        // A reading or setpoint that is not finite: no step, nothing stored.
        pid->lastComputeTime = now;
        return 1;
    }
    double p = e * gain;
    double i = pid->integral + pid->sampleTime * e;
    // The configured sample time, not the time that passed: a late step
    // does not shrink the derivative.
    double d = (e - pid->lastError) / pid->sampleTime * pid->kd;
    double out = p + i + d + pid->bias;
    double lastOutput = out;
    pid->integrated = 0;
    if (out > pid->outMax) {
        // Takes the excess out of the integral so that the terms add up to the limit. With P =
        // 120, integral 60 and maximum 100 the sum is 180, and the integral becomes 60 - 80 = -20.
        i -= out - pid->outMax;
        out = pid->outMax;
        lastOutput = pid->outMax;
    } else if (out < pid->outMin) {
        i += pid->outMin - out;
        out = pid->outMin;
        lastOutput = pid->outMin;
    } else if (pid->ki > 0) {
        if (fabs(e) >= pid->integrationThreshold) {
            double previous = pid->prevIntegrationError;
            pid->prevIntegrationError = e;
            if (e != 0) {
                // Replaces the provisional integral by a trapezoid step: errors of 4 and 6, factor
                // 2 and Ki 10 add (6 + 4) x 0.2 x 0.5 = 1.
                i = pid->integral + (e + previous) * (gain / pid->ki) * 0.5;
                out = p + i + d + pid->bias;
                pid->integrated = 1;
            }
        } else {
            pid->prevIntegrationError = 0;
        }
    }
    // Only an overflow of finite inputs gets here with a value that is not
    // finite; the previous values stay so that the next step starts sound.
    pid->lastComputeTime = now;
    if (std::isfinite(i))
        pid->integral = i;
    pid->lastError = e;
    if (std::isfinite(lastOutput))
        pid->lastOutput = lastOutput;
    if (std::isfinite(out))
        *pid->output = out;
    return 1;
}

void PID2_setOutput(PID2* pid, double value)
{
    if (!std::isfinite(value))
        return;
    if (value > pid->outMax)
        value = pid->outMax;
    else if (value < pid->outMin)
        value = pid->outMin;
    double e = *pid->setpoint - *pid->input;
    double p = e * PID2_Gain(pid);
    double d = (e - pid->lastError) / pid->sampleTime * pid->kd;
    // For a value of 40 with P = 20, D = 0 and bias 5 the integral becomes 15.
    double integral = value - p - d - pid->bias;
    // If the reading is not finite the integral stays as it was, but the output is still forced.
    if (std::isfinite(integral))
        pid->integral = integral;
    pid->lastComputeTime = 0;
    *pid->output = value;
}
