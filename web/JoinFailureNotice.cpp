/*
 * Picks the pair of localized texts for a join failure in a single switch and keeps no state.
 * LaunchFailed alone has no pair inside the switch and takes the one at the end.
 */
#include "JoinFailureNotice.h"

#include "Localization.h"

JoinFailureNotice JoinFailureNotice::forFailure(JoinFailure failure) {
    using platform::localized;
    // There is no default label, so a compiler that warns about unhandled enumerators can point at
    // a JoinFailure value added later.
    switch (failure) {
        case JoinFailure::ServiceUnreachable:
            // Adjacent literals join into one before the call, so localized receives the whole
            // sentence; the space before each break belongs to that text.
            return {localized("The support service could not be reached, so your session could "
                              "not start."),
                    localized("Check that your computer is connected to the internet, then try "
                              "again.")};
        case JoinFailure::DownloadFailed:
            return {localized("The support application could not be downloaded."),
                    localized("Check that your computer is connected to the internet, then try "
                              "again.")};
        case JoinFailure::DiskFull:
            return {localized("The support application could not be downloaded: the disk is "
                              "full."),
                    localized("Make some room on your computer's disk, then try again.")};
        case JoinFailure::NotWritable:
            return {localized("The support application could not be saved: your home folder "
                              "cannot be written to."),
                    localized("Ask your IT department to let you write to your home folder, then "
                              "try again.")};
        case JoinFailure::ImageDamaged:
            return {localized("The support application that arrived is damaged or not genuine, "
                              "so it was not started."),
                    localized("Try again. If this keeps happening, tell your support "
                              "technician.")};
        // Leaves the switch for the closing return, which also answers a value outside the
        // enumerators, so every path yields a notice.
        case JoinFailure::LaunchFailed:
            break;
    }
    return {localized("The support application could not be started."),
            localized("Try again. If this keeps happening, tell your support technician.")};
}
