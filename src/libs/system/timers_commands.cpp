// The system library's commands of time: waits, TIMER objects, the timestamp and dates, in the order
// of the library's command table.
#include "libs/system/dates.h"
#include "libs/system/system_parts.h"
#include "libs/system/timers.h"

// As in the other command tables, the pair of null pointers closes the array and new entries go
// before it. The nine TIMER commands work on the one list in timers.cpp: StartTimer adds to it,
// StopTimer takes out of it, and the others look their timers up there. Wait and GetTimestamp do
// not touch that list.
const qmCommandEntry system_time_commands[] = {
    {"Wait", cmd_wait},
    {"GetDate", cmd_get_date},
    {"GetTime", cmd_get_time},
    {"GetWeekday", cmd_get_weekday},
    {"GetDateNum", cmd_get_date_num},
    {"GetTimer", cmd_get_timer},
    {"PauseTimer", cmd_pause_timer},
    {"ResumeTimer", cmd_resume_timer},
    {"StartTimer", cmd_start_timer},
    {"StopTimer", cmd_stop_timer},
    {"WaitTimer", cmd_wait_timer},
    {"ResetTimer", cmd_reset_timer},
    {"CompareDates", cmd_compare_dates},
    {"GetTimestamp", cmd_get_timestamp},
    {"GetTimeZone", cmd_get_time_zone},
    {"TimestampToDate", cmd_timestamp_to_date},
    {"DateToTimestamp", cmd_date_to_timestamp},
    {"ParseDate", cmd_parse_date},
    {"MakeDate", cmd_make_date},
    {"DateToUTC", cmd_date_to_utc},
    {"UTCToDate", cmd_utc_to_date},
    {"ValidateDate", cmd_validate_date},
    {"TimerElapsed", cmd_timer_elapsed},
    {"SetTimerElapse", cmd_set_timer_elapse},
    {nullptr, nullptr},
};
