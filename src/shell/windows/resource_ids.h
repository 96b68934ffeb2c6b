/* Resource identifiers of qorvsvpn.exe, shared by its resource script and
   its code. Plain defines: the resource compiler reads this file too. */
#ifndef QORV_SHELL_WINDOWS_RESOURCE_IDS_H
#define QORV_SHELL_WINDOWS_RESOURCE_IDS_H

#define QORV_IDI_APP 1
#define QORV_IDI_TRAY_DISCONNECTED 101
#define QORV_IDI_TRAY_CONNECTING 102
#define QORV_IDI_TRAY_CONNECTED 103

#endif
