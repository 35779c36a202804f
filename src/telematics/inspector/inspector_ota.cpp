// OTAvehicleinfo: the vehicle states the OTA update client waits for
// (engine running, moving, parking brake set, transmission in neutral) and
// the odometer, posted to the OTA D-Bus server as EVNET_PROC_VEHICLE_INFO;
// states on change only, the distance at every 12th sample.
#include "base/sysbuf.h"
#include "telematics/inspector/inspector_detectors.h"

namespace {

const int distance_every = 12;

insp_OTA_vehicle_info *ota(inspection *in)
{
    // Depends on `in` being the first member, since the create method returns its address.
    return reinterpret_cast<insp_OTA_vehicle_info *>(in);
}

// One event type serves both kinds of message: a state goes out with distance 0.0, and a distance
// with the state PRO_UNKNOWN, so the receiver must look at info_type first.
void post(proc_inspector *p, OTA_vehicle_info_type type, double distance, veh_property_status st)
{
    event_proc_vehicle_info v{};
    v.info_type = type;
    v.distance = distance;
    v.state = st;
    proc_event_post<EVNET_PROC_VEHICLE_INFO>(p, v);
}

// `kept` is the last state posted for this input. It starts as PRO_UNKNOWN, which differs from
// both results, so the first usable sample is posted even when the state is false.
void state(proc_inspector *p, veh_property_status *kept, bool on, OTA_vehicle_info_type type)
{
    veh_property_status st = on ? PRO_TRUE : PRO_FALSE;
    if (st == *kept)
        return;
    *kept = st;
    post(p, type, 0.0, st);
}

// The NPARK wire shares the neutral state with the gear signal; 1 is neutral.
void ota_npark(proc_inspector *p, inspection *in, int value)
{
    state(p, &ota(in)->gear_neutral_st, value == 1, INFO_TYPE_TRANSMISSION_NEUTRAL);
}

}  // namespace

inspection *insp_OTA_vehicle_info_create()
{
    insp_OTA_vehicle_info *o = sysbuf_new<insp_OTA_vehicle_info>();
    if (!o)
        return nullptr;
    o->gear_neutral_st = o->parking_brake_st = PRO_UNKNOWN;
    o->vechicle_moving_st = o->engine_running_st = PRO_UNKNOWN;
    // The comparison is strict: 2.0 is still standing and 2.1 is moving. With an engine threshold
    // of 0.0, a positive engine speed counts as running.
    o->speed_thr = 2.0;
    o->engine_speed_thr = 0.0;
    o->in.neutral_status = ota_npark;
    return &o->in;
}

void insp_OTA_vehicle_info_load_config(inspection *, config_array *) {}

void db_OTA_vehicle_info_engine_speed_calc(proc_inspector *p, inspection *in,
                                           event_proc_cansig_law_signal *e)
{
    insp_OTA_vehicle_info *o = ota(in);
    // A sample that is not normal changes nothing, so the last known state stands until a good one
    // comes.
    if (insp::is_normal(e))
        state(p, &o->engine_running_st, e->value > o->engine_speed_thr, INFO_TYPE_ENGINE_SPEED);
}

void db_OTA_vehicle_info_speed_calc(proc_inspector *p, inspection *in,
                                    event_proc_cansig_law_signal *e)
{
    insp_OTA_vehicle_info *o = ota(in);
    if (insp::is_normal(e))
        state(p, &o->vechicle_moving_st, e->value > o->speed_thr, INFO_TYPE_SPEED);
}

void db_OTA_vehicle_info_parking_brake_calc(proc_inspector *p, inspection *in,
                                            event_proc_cansig_law_signal *e)
{
    if (insp::is_normal(e))
        state(p, &ota(in)->parking_brake_st, e->value != 0, INFO_TYPE_PARKING_BRAKE);
}

void db_OTA_vehicle_info_gear_calc(proc_inspector *p, inspection *in,
                                   event_proc_cansig_law_signal *e)
{
    // Gear 0 is neutral. This writes the same kept state as the wire, so if both report the same
    // thing it is posted once.
    if (insp::is_normal(e))
        state(p, &ota(in)->gear_neutral_st, e->value == 0, INFO_TYPE_TRANSMISSION_NEUTRAL);
}

void db_OTA_vehicle_info_distance_calc(proc_inspector *p, inspection *in,
                                       event_proc_cansig_law_signal *e)
{
    insp_OTA_vehicle_info *o = ota(in);
    if (!insp::is_normal(e))
        return;
    // The first 11 good samples are just stored and the 12th posts its own reading. Samples that
    // are not normal have already returned and do not advance the count.
    o->distance = e->value;
    o->distance_cnt = static_cast<uint8_t>(o->distance_cnt + 1);
    if (o->distance_cnt < distance_every)
        return;
    // Reset before posting so that the next distance again takes 12 good samples.
    o->distance_cnt = 0;
    post(p, INFO_TYPE_DISTANCE, o->distance, PRO_UNKNOWN);
}
