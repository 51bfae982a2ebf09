; The Windows installer: one per-machine, 64-bit install of the client and its proxy core.
;   makensis -DPAYLOAD=DIR [-DVERSION=X.Y.Z] [-DOUTDIR=DIR] packaging/windows/velmora.nsi
; PAYLOAD holds velmora.exe and core/velmora-new-core.exe, and may hold client-config.json,
; drop_china.json, velmora-settings.json and a rule-set folder; those four are taken only when
; present, and the uninstaller then knows them from the same tests. scripts/windows-installer
; runs this.

Unicode true
; A 64-bit installer: it runs where the 64-bit client runs, and needs no 32-bit layer (Wine
; without its 32-bit half runs it too).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true
; A file that cannot be replaced fails the install (in silent mode too) instead of being skipped:
; an update must never leave a mix of two versions behind and report success.
AllowSkipFiles off

!ifndef VERSION
  !define VERSION 2.1.9
!endif
!ifndef PAYLOAD
  !error "usage: makensis -DPAYLOAD=DIR [-DVERSION=X.Y.Z] [-DOUTDIR=DIR] velmora.nsi"
!endif
!ifndef OUTDIR
  !define OUTDIR .
!endif
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora"

Name "Velmora"
OutFile "${OUTDIR}/velmora-${VERSION}-setup.exe"
InstallDir "$PROGRAMFILES64\Velmora"
BrandingText "Velmora ${VERSION}"
; The setup program's own version resource (what Explorer's properties and the signature show).
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "Velmora"
VIAddVersionKey /LANG=0 "CompanyName" "Velmora"
VIAddVersionKey /LANG=0 "FileDescription" "Velmora Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define MUI_ABORTWARNING
!define MUI_ICON "${__FILEDIR__}\velmora.ico"
!define MUI_UNICON "${__FILEDIR__}\velmora.ico"
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartClient
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"

LangString EndingClient ${LANG_SIMPCHINESE} "正在关闭运行中的 Velmora……"
LangString EndingClient ${LANG_ENGLISH} "Closing the running Velmora..."

; A running client holds its program and the core's files open, so Windows would let them be
; neither replaced nor removed. It is asked to end as a user would end it: `velmora.exe --quit`
; reaches the installing user's running copy through its single-instance pipe, and that copy
; disconnects, puts the system proxy back and exits (its core stops with it); --quit returns
; once it has gone. A copy that does not end in time (or an earlier version, which knows no
; quit) is ended by --quit itself: the last resort, and only ever the installing user's own copy
; in this session, never another user's. The setup runs the program it carries (from its own
; temporary folder), which knows how to end every earlier version; the uninstaller runs the
; installed one. Then both files are waited for until nothing holds them (a program's file
; cannot be opened for writing while it runs): the copy below must not meet a file in use.
; Waits (up to 20 s) until nothing holds $INSTDIR\$0 open. A file not there is free.
!macro WaitUntilFreeFn un
  Function ${un}WaitUntilFree
    StrCpy $1 0
    again:
      IfFileExists "$INSTDIR\$0" 0 free
      ClearErrors
      FileOpen $2 "$INSTDIR\$0" a
      IfErrors busy
      FileClose $2
      Goto free
    busy:
      IntOp $1 $1 + 1
      IntCmp $1 80 free
      Sleep 250
      Goto again
    free:
  FunctionEnd
!macroend
!insertmacro WaitUntilFreeFn ""
!insertmacro WaitUntilFreeFn "un."
!macro EndClient un
  Function ${un}EndClient
    DetailPrint "$(EndingClient)"
    !if "${un}" == ""
      InitPluginsDir
      SetOutPath "$PLUGINSDIR\quit"
      File "${PAYLOAD}/velmora.exe"
      nsExec::Exec '"$PLUGINSDIR\quit\velmora.exe" --quit'
      Pop $0
      SetOutPath "$PLUGINSDIR"
      Delete "$PLUGINSDIR\quit\velmora.exe"
    !else
      IfFileExists "$INSTDIR\velmora.exe" 0 +3
        nsExec::Exec '"$INSTDIR\velmora.exe" --quit'
        Pop $0
    !endif
    StrCpy $0 "velmora.exe"
    Call ${un}WaitUntilFree
    StrCpy $0 "core\velmora-new-core.exe"
    Call ${un}WaitUntilFree
  FunctionEnd
!macroend
!insertmacro EndClient ""
!insertmacro EndClient "un."


; Started through Explorer so the client runs as the signed-in user, not with the installer's
; raised rights (its settings then land in that user's own folder).
Function StartClient
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\velmora.exe"'
FunctionEnd

Function .onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Velmora"
  Call EndClient
  SetOutPath "$INSTDIR"
  File "${PAYLOAD}/velmora.exe"
  ; One left by an earlier version that this payload no longer carries goes, or this version's
  ; uninstaller would never take it (and the folder with it) away.
  !macro OptionalFile name
    !if /FileExists "${PAYLOAD}/${name}"
      File "${PAYLOAD}/${name}"
    !else
      Delete "$INSTDIR\${name}"
    !endif
  !macroend
  !insertmacro OptionalFile client-config.json
  !insertmacro OptionalFile drop_china.json
  !insertmacro OptionalFile velmora-settings.json
  RMDir /r "$INSTDIR\rule-set"
  !if /FileExists "${PAYLOAD}/rule-set"
    File /r "${PAYLOAD}/rule-set"
  !endif
  SetOutPath "$INSTDIR\core"
  File "${PAYLOAD}/core/velmora-new-core.exe"
  SetOutPath "$INSTDIR"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\Velmora.lnk" "$INSTDIR\velmora.exe"
  CreateShortCut "$DESKTOP\Velmora.lnk" "$INSTDIR\velmora.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Velmora"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Velmora"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velmora.exe"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Takes back what the section above put down and nothing else: the user's data under %APPDATA%
; stays, and the folder goes only when nothing foreign is left in it.
Section "Uninstall"
  Call un.EndClient
  Delete "$INSTDIR\velmora.exe"
  !if /FileExists "${PAYLOAD}/client-config.json"
    Delete "$INSTDIR\client-config.json"
  !endif
  !if /FileExists "${PAYLOAD}/drop_china.json"
    Delete "$INSTDIR\drop_china.json"
  !endif
  !if /FileExists "${PAYLOAD}/velmora-settings.json"
    Delete "$INSTDIR\velmora-settings.json"
  !endif
  !if /FileExists "${PAYLOAD}/rule-set"
    RMDir /r "$INSTDIR\rule-set"
  !endif
  Delete "$INSTDIR\core\velmora-new-core.exe"
  RMDir "$INSTDIR\core"
  Delete "$SMPROGRAMS\Velmora.lnk"
  Delete "$DESKTOP\Velmora.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
