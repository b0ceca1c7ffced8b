// What the driver needs to know about a library that is not linked yet.
//
// Each library the engine calls and that is not part of the build has one seam file here
// that declares the library's own records and functions and implements them without doing
// the library's work. The stand-ins say so through kLibraryAbsent, so that the driver never
// reports a merge or a fusion that did not happen. When a library joins the build, its seam
// file goes and the library's header takes its place.
#pragma once

namespace dl {

// Returned by a stand-in where the library would have done its work.
inline constexpr int kLibraryAbsent = -1000;

}  // namespace dl
