// The control identifiers of the dialog templates in patcher.rc, shared by
// the templates and the Windows window code.
#pragma once

#define IDC_STATUS_HEADING_1 1013
#define IDC_STATUS_HEADING_2 1014
#define IDC_STATUS_LINE 1015
#define IDC_STATUS_BAR 1016
#define IDC_RESTART_NOW 1018
#define IDC_RESTART_LATER 1019
#define IDC_RESTART_TEXT 1020
