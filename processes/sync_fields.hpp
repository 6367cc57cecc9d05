#pragma once
// The runs' side of the sync information: the compared form of a row's record and of an
// appointment, and reading and stamping what an appointment keeps.
#include <filesystem>
#include <optional>
#include <string>

#include "calendar/object_model.hpp"
#include "core/event_mapper.hpp"
#include "core/sync_state.hpp"

namespace mirukare::processes {

// What the transfer would put into the calendar for this record, in the compared form.
// `existing`: the appointment the record would update, if any.
core::SyncFields fields_of_record(const core::EventRecord& event, const calendar::Appointment* existing);
// What the appointment holds, in the compared form; reading may throw OutlookError.
core::SyncFields fields_of_appointment(const calendar::Appointment& appointment);

// The stored sync information, or none: absent, dropped by another program, or not readable.
std::optional<core::SyncInfo> sync_info_of(const calendar::Appointment& appointment);
// Puts the information on the appointment; the caller saves it. Outlook gives an item its
// identity on the first Save, so a new item is saved once before it is stamped.
void stamp_sync_info(calendar::Appointment& appointment, const core::SyncInfo& info);

// The workbook as an appointment's origin: its file name (not the folder) and sheet.
core::SyncOrigin origin_of(const std::filesystem::path& workbook, const std::string& sheet);

}  // namespace mirukare::processes
