// The PID controller on its own: tuning, limits, direction, the compute
// step with back-calculation and trapezoid integration, bumpless forcing,
// and values that are not finite kept out of its state.
#include "logics/support/PID2.h"

#include "support/CaptureStdout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

struct Loop {
    double input = 20.0;
    double output = 0.0;
    double setpoint = 20.0;
    PID2 pid{};
    std::string log;
    explicit Loop(double kp = 1.0, double ki = 1200.0, double kd = 1.0, double threshold = 0.0, double bias = 0.0)
    {
        CaptureStdout capture;
        EXPECT_EQ(PID2_init(&pid, &input, &output, &setpoint, kp, ki, kd, threshold, bias), 0);
        log = capture.Stop();
    }
    void Limits(double lo, double hi)
    {
        CaptureStdout capture;
        PID2_limits(&pid, lo, hi);
        log += capture.Stop();
    }
};

TEST(PID2, InitDefaults)
{
    Loop l(2.0, 600.0, 0.5, 0.1, 3.0);
    EXPECT_EQ(l.pid.sampleTime, 1.0);
    EXPECT_EQ(l.pid.outMin, 0.0);
    EXPECT_EQ(l.pid.outMax, 100.0);
    EXPECT_EQ(l.pid.direction, 0);
    EXPECT_EQ(l.pid.kp, 2.0);
    EXPECT_EQ(l.pid.ki, 600.0);
    EXPECT_EQ(l.pid.kd, 0.5);
    EXPECT_EQ(l.pid.integrationThreshold, 0.1);
    EXPECT_EQ(l.pid.bias, 3.0);
    EXPECT_EQ(l.pid.integral, 0.0);
    EXPECT_EQ(l.pid.lastComputeTime, 0.0);
    EXPECT_NE(l.log.find("PID2_limits: 0.00 - 100.00\r\n"), std::string::npos) << l.log;
}

TEST(PID2, LimitsTuneDirectionAndSampleTime)
{
    Loop l;
    l.output = 95.0;
    l.Limits(50, 50); // ignored: not minimum < maximum
    EXPECT_EQ(l.pid.outMin, 0.0);
    EXPECT_EQ(l.pid.outMax, 100.0);
    EXPECT_NE(l.log.find("PID2_limits: 50.00 - 50.00\r\n"), std::string::npos);
    l.Limits(60, 40);
    l.Limits(NAN, 40);
    l.Limits(0, INFINITY);
    EXPECT_EQ(l.pid.outMax, 100.0);
    EXPECT_EQ(l.output, 95.0);
    l.Limits(10, 90); // brings the output inside
    EXPECT_EQ(l.pid.outMin, 10.0);
    EXPECT_EQ(l.pid.outMax, 90.0);
    EXPECT_EQ(l.output, 90.0);
    l.output = 5.0;
    l.Limits(20, 90);
    EXPECT_EQ(l.output, 20.0);

    struct Tune {
        double kp, ki, kd;
        double wantKp, wantKi, wantKd;
    } tunes[] = {
        {2, 3, 4, 2, 3, 4},
        {-1, 3, 4, 2, 3, 4}, // a negative gain: ignored
        {2, -3, 4, 2, 3, 4},
        {2, 3, -4, 2, 3, 4},
        {0, 3, 4, 2, 3, 4}, // a band of 0 would divide by zero
        {NAN, 3, 4, 2, 3, 4},
        {2, INFINITY, 4, 2, 3, 4},
        {5, 0, 0, 5, 0, 0}, // no integral, no derivative
        {2, 3, 4, 2, 3, 4},
    };
    for (const Tune& t : tunes) {
        PID2_tune(&l.pid, t.kp, t.ki, t.kd);
        EXPECT_EQ(l.pid.kp, t.wantKp);
        EXPECT_EQ(l.pid.ki, t.wantKi);
        EXPECT_EQ(l.pid.kd, t.wantKd);
    }

    PID2_direction(&l.pid, 1); // negates all three
    EXPECT_EQ(l.pid.kp, -2.0);
    EXPECT_EQ(l.pid.ki, -3.0);
    EXPECT_EQ(l.pid.kd, -4.0);
    PID2_direction(&l.pid, 1); // no change: no second negation
    EXPECT_EQ(l.pid.kp, -2.0);
    PID2_tune(&l.pid, 6, 7, 8); // stored negated in reverse
    EXPECT_EQ(l.pid.kp, -6.0);
    EXPECT_EQ(l.pid.ki, -7.0);
    PID2_direction(&l.pid, 0);
    EXPECT_EQ(l.pid.kp, 6.0);
    EXPECT_EQ(l.pid.kd, 8.0);

    for (double bad : {0.0, -1.0, (double)NAN, (double)INFINITY}) {
        PID2_setsampletime(&l.pid, bad);
        EXPECT_EQ(l.pid.sampleTime, 1.0) << bad;
    }
    PID2_setsampletime(&l.pid, 2.5);
    EXPECT_EQ(l.pid.sampleTime, 2.5);
    EXPECT_EQ(l.pid.kp, 6.0);
}

TEST(PID2, NeedComputeRecordsFirstThenWaitsASampleTime)
{
    Loop l;
    EXPECT_EQ(PID2_need_compute(&l.pid, 10.0), 0);
    EXPECT_EQ(l.pid.lastComputeTime, 10.0);
    EXPECT_EQ(PID2_need_compute(&l.pid, 10.5), 0);
    EXPECT_EQ(PID2_need_compute(&l.pid, 11.0), 1);
    EXPECT_EQ(PID2_need_compute(&l.pid, 11.0), 1); // compute is what moves the time
}

TEST(PID2, ComputeSteps)
{
    struct Case {
        const char* name;
        double threshold;
        double input;
        double output, lastOutput, integral, prevIntegrationError;
        uint8_t integrated;
    } cases[] = {
        // e 1: P 100, I 0 + 1, D 1: 102 saturates, the integral gives back the excess.
        {"saturates high with back-calculation", 0.0, 19.0, 100.0, 100.0, -1.0, 0.0, 0},
        // e -1: -102 below 0; the integral takes what brings the sum to 0.
        {"saturates low", 0.0, 21.0, 0.0, 0.0, 101.0, 0.0, 0},
        // e 0.01: P 1, step-3 I 0.01, D 0.01 -> 1.02 inside; trapezoid I = 0.01 x 100/1/1200 x 0.5.
        {"inside: trapezoid", 0.0, 19.99, 1.0 + 0.01 * 100.0 / 1200.0 * 0.5 + 0.01, 1.02,
         0.01 * 100.0 / 1200.0 * 0.5, 0.01, 1},
        // below the threshold the step-3 integral stays, unscaled.
        {"below the integration threshold", 0.5, 19.99, 1.02, 1.02, 0.01, 0.0, 0},
        {"no error", 0.0, 20.0, 0.0, 0.0, 0.0, 0.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loop l(1.0, 1200.0, 1.0, c.threshold);
        l.input = c.input;
        EXPECT_EQ(PID2_compute(&l.pid, 5.0), 1);
        EXPECT_NEAR(l.output, c.output, 1e-12);
        EXPECT_NEAR(l.pid.lastOutput, c.lastOutput, 1e-12);
        EXPECT_NEAR(l.pid.integral, c.integral, 1e-12);
        EXPECT_NEAR(l.pid.prevIntegrationError, c.prevIntegrationError, 1e-12);
        EXPECT_EQ(l.pid.integrated, c.integrated);
        EXPECT_EQ(l.pid.lastComputeTime, 5.0);
        EXPECT_NEAR(l.pid.lastError, 20.0 - c.input, 1e-12);
    }

    // The second trapezoid step averages this error and the previous one.
    Loop l;
    l.input = 19.99;
    PID2_compute(&l.pid, 1.0);
    double first = l.pid.integral;
    l.input = 19.97;
    PID2_compute(&l.pid, 2.0);
    EXPECT_NEAR(l.pid.integral, first + (0.03 + 0.01) * (100.0 / 1200.0) * 0.5, 1e-12);
    EXPECT_NEAR(l.output, 3.0 + l.pid.integral + 0.02, 1e-12);
}

TEST(PID2, SetOutputIsBumpless)
{
    Loop l;
    l.input = 19.9; // P 10
    PID2_compute(&l.pid, 1.0);
    PID2_setOutput(&l.pid, 30.0);
    EXPECT_EQ(l.output, 30.0);
    EXPECT_EQ(l.pid.lastComputeTime, 0.0);
    EXPECT_NEAR(l.pid.integral, 20.0, 1e-9); // 30 - P 10 - D 0
    // The next need_compute only records the time; the step after that
    // continues from 30 by one integration step.
    EXPECT_EQ(PID2_need_compute(&l.pid, 2.0), 0);
    EXPECT_EQ(PID2_need_compute(&l.pid, 3.0), 1);
    PID2_compute(&l.pid, 3.0);
    EXPECT_NEAR(l.output, 30.0 + 0.1 * 100.0 / 1200.0, 1e-9);

    PID2_setOutput(&l.pid, 150.0); // clamped
    EXPECT_EQ(l.output, 100.0);
    PID2_setOutput(&l.pid, -5.0);
    EXPECT_EQ(l.output, 0.0);
    double integral = l.pid.integral;
    for (double bad : {(double)NAN, (double)INFINITY, -(double)INFINITY}) {
        PID2_setOutput(&l.pid, bad); // forces nothing
        EXPECT_EQ(l.output, 0.0);
        EXPECT_EQ(l.pid.integral, integral);
    }
}

TEST(PID2, NonFiniteReadingsNeverEnterTheState)
{
    Loop l;
    l.input = 19.9;
    PID2_compute(&l.pid, 1.0);
    PID2 before = l.pid;
    double output = l.output;
    for (double bad : {(double)NAN, (double)INFINITY, -(double)INFINITY}) {
        l.input = bad;
        PID2_compute(&l.pid, 2.0);
        EXPECT_EQ(l.output, output);
        EXPECT_EQ(l.pid.integral, before.integral);
        EXPECT_EQ(l.pid.lastError, before.lastError);
        EXPECT_EQ(l.pid.prevIntegrationError, before.prevIntegrationError);
        EXPECT_EQ(l.pid.lastOutput, before.lastOutput);
    }
    l.input = 19.9;
    PID2_compute(&l.pid, 3.0);
    EXPECT_TRUE(std::isfinite(l.output));
    EXPECT_GT(l.pid.integral, before.integral);

    // Finite inputs whose terms overflow: the integral keeps its value.
    Loop big(1e-300);
    big.input = -1e300;
    PID2_compute(&big.pid, 1.0);
    EXPECT_TRUE(std::isfinite(big.pid.integral));
    EXPECT_TRUE(std::isfinite(big.output));
}

} // namespace
