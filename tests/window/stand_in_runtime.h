// The test controls of the stand-in WebView2 runtime (stand_in_runtime.cpp), a test-only
// EmbeddedBrowserWebView.dll that records what the window backend asks of it and fires
// the events a page would cause. A test finds them in the loaded DLL with
// GetProcAddress once the window exists; all of them run on the UI thread and fire
// their events before they return.
//
// For a test that watches the launcher itself from outside, three environment
// variables: TQ_STAND_IN_LOG names a file that gets every record line too;
// TQ_STAND_IN_AFTER_LOAD is a message the document posts once it has been served;
// TQ_STAND_IN_CLOSE_ON closes the window once a script containing that text is run.
#pragma once

extern "C" {

/// Everything recorded so far, one line per event, in order:
///   environment profile=<folder> runtime=<type> check=<0|1> options=<0|1>
///   controller parent=<window|none>
///   setting <Name>=<0|1>    filter <pattern>    init-script <script>
///   navigate <uri>          navigation <uri> allowed|cancelled
///   frame-navigation <uri> allowed|cancelled    new-window <uri> refused|opened
///   served <uri> <status>   header <Name: value>   execute <script>
///   unfiltered <uri> (no filter asks for it)    unanswered <uri> (no response given)
///   bounds <width>x<height>    visible <0|1>    focus    close
using StandInLogFn = const char* (*)();
/// The body of the last response the backend served.
using StandInServedBodyFn = const char* (*)();
/// The page navigates its top frame to `uri` (a link, a script); true when the backend
/// cancelled it. A navigation that goes ahead requests `uri` like a real one.
using StandInNavigateFn = bool (*)(const wchar_t* uri);
/// A frame inside the page navigates to `uri`; true when the backend cancelled it.
using StandInNavigateFrameFn = bool (*)(const wchar_t* uri);
/// The page asks for a new window showing `uri`; true when the backend refused it.
using StandInOpenWindowFn = bool (*)(const wchar_t* uri);
/// The page requests the resource `uri` (an image, a script); returns the status the
/// backend answered with, 0 when it gave no response.
using StandInRequestFn = int (*)(const wchar_t* uri);
/// A document at `source` posts the text message `text`.
using StandInPostMessageFn = void (*)(const wchar_t* source, const wchar_t* text);
}
