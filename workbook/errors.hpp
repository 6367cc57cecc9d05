#pragma once
// Every way a workbook can fail us, with the Japanese text the user reads.
#include <stdexcept>
#include <string>

namespace mirukare::workbook {

enum class Cause {
    FileMissing,      // no file at the path
    NotRegular,       // a FIFO, a folder, a device: nothing a workbook can be
    AccessDenied,     // no permission, or read-only where we must write
    Locked,           // another program holds the file
    NotZip,           // not a zip package at all (text file, old .xls)
    Encrypted,        // a password-protected workbook (compound file, not zip)
    Truncated,        // starts like a zip but its directory is missing
    Corrupt,          // zip or XML data that cannot be decoded
    PartTooLarge,     // an entry that would inflate past the sane limit
    DuplicatePart,    // two zip entries under one part name
    BadText,          // a part that is not valid UTF-8
    Doctype,          // XML with a document type declaration
    MissingPart,      // a part the workbook needs is absent
    NoWorksheet,      // the workbook has no worksheet
    HeaderBelowData,  // the header row lies below the last non-empty row
    NoFreeColumn,     // a column must be added and the sheet already uses the last one
    Io,               // reading or writing failed otherwise
};

// The user-facing text of a cause; `detail` names the part or the system error.
std::string cause_text(Cause cause, const std::string& detail = {});

class WorkbookError : public std::runtime_error {
public:
    WorkbookError(Cause cause, const std::string& detail = {})
        : std::runtime_error(cause_text(cause, detail)), cause_(cause), detail_(detail) {}
    Cause cause() const { return cause_; }
    const std::string& detail() const { return detail_; }

private:
    Cause cause_;
    std::string detail_;
};

}  // namespace mirukare::workbook
