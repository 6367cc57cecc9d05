/*
 * Turns a sheet record and an appointment into the same compared form, so that a run can tell
 * whether the two sides differ, and reads and writes the sync information an appointment carries
 * as text. Both field functions strip the managed block from the body first, so the block the
 * transfer writes into a body never counts as a difference.
 */
#include "processes/sync_fields.hpp"

#include "calendar/outlook_service.hpp"
#include "core/paths.hpp"
#include "workbook/template_row.hpp"

namespace mirukare::processes {

core::SyncFields fields_of_record(const core::EventRecord& event, const calendar::Appointment* existing) {
    // The record's times are taken together with the appointment it would update, or with none for
    // a new one.
    const calendar::RecordTimes t = calendar::record_times(event, existing);
    // The details as the import would read them back from the body the transfer writes.
    return core::canonical_fields(event.title, workbook::remove_managed_block(event.body), t.start, t.end,
                                  t.all_day);
}

core::SyncFields fields_of_appointment(const calendar::Appointment& appointment) {
    return core::canonical_fields(appointment.Subject().value_or(""),
                                  workbook::remove_managed_block(appointment.Body().value_or("")),
                                  appointment.Start(), appointment.End(), appointment.AllDayEvent());
}

std::optional<core::SyncInfo> sync_info_of(const calendar::Appointment& appointment) {
    const auto text = appointment.SyncInfoText();
    // With no stored text the result is none without any decoding; otherwise decode_sync_info
    // alone decides what comes back.
    if (!text) return std::nullopt;
    return core::decode_sync_info(*text);
}

void stamp_sync_info(calendar::Appointment& appointment, const core::SyncInfo& info) {
    appointment.SetSyncInfoText(core::encode_sync_info(info));
}

core::SyncOrigin origin_of(const std::filesystem::path& workbook, const std::string& sheet) {
    return {core::utf8_from_path(workbook.filename()), sheet};
}

}  // namespace mirukare::processes
