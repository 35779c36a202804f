#!/usr/bin/python3
"""A looping drive from the simulated MCU2 for scripts/run and the whole-box
drive: the SPI devices (spi_cuse) and, every 100 ms, SPI frames with the
vehicle's messages of a capture file, their signals following a two-minute
round, over and over: up to 105 km/h in 40 s, a speeding stretch of 40 s at
105 km/h, a harsh braking to a stop in 8 s (about 3.6 m/s2), 32 s standing
with the engine idling in neutral. The other signals hold plausible values (the body's
switches and the air conditioner still, the distance and fuel counting up).

    mcu2_drive.py SPI_CUSE CAPTURE_FILE
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mcu2_spi as spi  # noqa: E402

if not os.path.exists("/run/testbox"):
    sys.exit("not in the test box: refusing to run")

ROUND = 120.0
TOP = 105.0


def speed_at(t):
    t %= ROUND
    if t < 40:
        return TOP * t / 40
    if t < 80:
        return TOP
    if t < 88:
        return TOP * (88 - t) / 8
    return 0.0


def values(t, km):
    speed = round(speed_at(t), 2)
    moving = speed > 1
    return {"speed": speed, "parking_brake": 0 if moving else 1,
            # idling at 450 rpm: in the parking-boom detector's band, no event
            "engine_speed": round(700 + speed * 15) if moving else 450,
            "coolant_temperature": 85,
            "gear": min(12, int(speed / 8) + 1) if moving else 0,
            "actual_engine_torque": round(10 + speed / 3),
            "accelerator_pedal": round(speed / 3, 1) if t % ROUND < 40 else
            (20.0 if t % ROUND < 80 else 0.0),
            "fuel_rate": round(2 + speed * 0.3, 2), "instantaneous_fuel_economy": 3.0,
            "total_vehicle_distance": round(1000 + km, 3), "engine_oil_pressure": 300,
            "intake_manifold_pressure": 120, "intake_manifold_temp": 40,
            "er_retarder_torque": 0, "xr_retarder_torque": 0, "dr_retarder_torque": 0,
            "tire_location": 1, "tire_pressure": 800, "tire_temp": 40.0, "tire_air_leakage": 0,
            "extended_tire_pressure_support": 0, "tire_pressure_threshold_detection": 2,
            "tire_location_extended": 1, "tire_pressure_extended": 800,
            "catalyst_tank_level": 60, "fuel_level": 70, "low_beam_light_command": 1,
            "low_beam_head_light": 1, "brake_switch": 1 if 80 <= t % ROUND < 88 else 0,
            "clutch_switch": 0, "cruise_control_active": 1 if 50 <= t % ROUND < 80 else 0,
            "neutral_switch": 0 if moving else 1, "door_driver": 1, "nav_info_status": 0,
            "ac_status": 0, "ac_temp": 22.0, "park_ac_temp": 22.0, "cab_temp": 21}


def main():
    link = spi.Link(sys.argv[1], keep=False)
    cap = spi.CaptureFile(sys.argv[2])
    code = 0
    start = last = time.monotonic()
    km = 0.0
    while True:
        now = time.time()
        mono = time.monotonic()
        km += speed_at(mono - start) * (mono - last) / 3600.0
        last = mono
        v = values(mono - start, km)
        recs = []
        for (chan, mid), sigs in cap.messages.items():
            names = {s["name"] for s in sigs}
            if names:
                data = cap.encode(chan, mid, {k: x for k, x in v.items() if k in names})
                recs.append(spi.record(chan, mid, data, int(now), int(now * 1000) % 1000))
        frames = [spi.data_frame(code + i, recs[k:k + 5]) for i, k in
                  enumerate(range(0, len(recs), 5))]
        code = (code + len(frames)) & 0xFFF
        link.batch(frames)
        time.sleep(0.1)


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError, ConnectionError):
        pass
