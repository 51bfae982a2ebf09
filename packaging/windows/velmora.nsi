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

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define MUI_ABORTWARNING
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
; neither replaced nor removed. Ending it is safe: before it starts an update installer the
; client has already stopped its core and put the system proxy back, and a proxy setting left
; behind by a forced end is restored by the client itself at its next start. It is asked to
; close first (its window gets a close message), and forced after five seconds if it has not.
; taskkill answers 128 once no process of that name is left. Hidden: no console flashes up.
!macro EndClient un
  Function ${un}EndClient
    DetailPrint "$(EndingClient)"
    nsExec::Exec '"$SYSDIR\taskkill.exe" /IM velmora.exe'
    Pop $0
    StrCmp $0 128 done
    StrCpy $1 0
    polite:
      Sleep 500
      nsExec::Exec '"$SYSDIR\taskkill.exe" /IM velmora.exe'
      Pop $0
      StrCmp $0 128 done
      IntOp $1 $1 + 1
      IntCmp $1 10 0 polite
    StrCpy $1 0
    forced:
      nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM velmora.exe'
      Pop $0
      StrCmp $0 128 done
      Sleep 500
      IntOp $1 $1 + 1
      IntCmp $1 20 0 forced
    ; Still there after ten more seconds: the copy below names whatever file stays held open.
    done:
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
