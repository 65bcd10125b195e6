; Kestro's Windows installer (Inno Setup 6). The self-update downloads the installer this
; script makes and starts it with /SILENT /SUPPRESSMSGBOXES /NORESTART /RELAUNCH:
;   /SILENT             no wizard, only a progress window (Inno Setup's own switch)
;   /SUPPRESSMSGBOXES   no questions; a running Kestro is closed without asking (Inno's own)
;   /NORESTART          never restarts Windows (Inno's own; nothing here needs a restart)
;   /RELAUNCH           starts the new kestro.exe when the files are in place (ours, [Code])
;
; It installs for the current user, without administrator rights, so that the update runs
; without a UAC prompt: %LOCALAPPDATA%\Programs\Kestro. The connection service is not
; installed here: "Install the connection service" in the app runs kestro-service.exe
; --install elevated once, which copies the service and sing-box into
; C:\Program Files\Kestro and registers KestroService.
;
; Built on Windows from the staging folder of a release build (not built on Linux CI):
;   iscc /DVersion=0.1.0 /DStage=C:\kestro\stage packaging\windows\kestro.iss
; Stage holds the programs and libraries below, windeployqt's output for kestro.exe
; (windeployqt --qmldir app --no-translations --dir Stage\qt Stage\kestro.exe) and the two
; tunnel cores of the release in Stage\core. Every file it installs is listed in [Files].

#ifndef Version
  #define Version "0.1.0"
#endif
#ifndef Stage
  #define Stage "..\..\build-win\stage"
#endif

[Setup]
AppId={{4FFEC2E4-CE80-4A9E-84DC-BCC077116944}
AppName=Kestro
AppVersion={#Version}
AppPublisher=Kestro
AppVerName=Kestro {#Version}
VersionInfoVersion={#Version}
DefaultDirName={localappdata}\Programs\Kestro
DisableDirPage=yes
DisableProgramGroupPage=yes
DefaultGroupName=Kestro
PrivilegesRequired=lowest
ArchitecturesAllowed=x64compatible
ArchitecturesInstallIn64BitMode=x64compatible
MinVersion=10.0
OutputBaseFilename=Kestro-Setup-{#Version}
OutputDir=.
Compression=lzma2/max
SolidCompression=yes
WizardStyle=modern
SetupIconFile={#Stage}\assets\tray.ico
UninstallDisplayIcon={app}\kestro.exe
; A running kestro.exe or kestro-cli.exe holds its files: closed through the Restart
; Manager (without asking under /SUPPRESSMSGBOXES), and started again by /RELAUNCH, not by Inno.
CloseApplications=force
RestartApplications=no
ShowLanguageDialog=auto

[Languages]
Name: "fa"; MessagesFile: "compiler:Languages\Persian.isl"
Name: "en"; MessagesFile: "compiler:Default.isl"
Name: "ar"; MessagesFile: "compiler:Languages\Arabic.isl"
Name: "ru"; MessagesFile: "compiler:Languages\Russian.isl"
Name: "tr"; MessagesFile: "compiler:Languages\Turkish.isl"

[Files]
; The programs and the app module: kestro_core (what kestro-cli loads) and kestro_app (the window).
Source: "{#Stage}\kestro.exe"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#Stage}\kestro-cli.exe"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#Stage}\kestro-service.exe"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#Stage}\kestro_core.dll"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#Stage}\kestro_app.dll"; DestDir: "{app}"; Flags: ignoreversion
; Libraries of the build (vcpkg's names).
Source: "{#Stage}\QCoro6Core.dll"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#Stage}\QCoro6Network.dll"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#Stage}\libcurl.dll"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#Stage}\libcrypto-3-x64.dll"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#Stage}\libssl-3-x64.dll"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#Stage}\zip.dll"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#Stage}\zlib1.dll"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#Stage}\qrencode.dll"; DestDir: "{app}"; Flags: ignoreversion
; Qt as windeployqt lays it out beside kestro.exe: Qt6Core, Qt6Gui, Qt6Network, Qt6Qml,
; Qt6Quick, Qt6QuickControls2, Qt6Svg, Qt6Widgets, Qt6DBus and their plugins (platforms,
; styles, imageformats, iconengines, tls) and QML modules (qml\QtQuick...).
Source: "{#Stage}\qt\*"; DestDir: "{app}"; Flags: ignoreversion recursesubdirs createallsubdirs
; The product icon for the tray, toasts and the desktop entries.
Source: "{#Stage}\assets\tray.ico"; DestDir: "{app}\assets"; Flags: ignoreversion
Source: "{#Stage}\assets\kestro.png"; DestDir: "{app}\assets"; Flags: ignoreversion
; The tunnel cores of this release, where the app looks for them (core\ beside kestro.exe).
Source: "{#Stage}\core\kestro-xray.exe"; DestDir: "{app}\core"; Flags: ignoreversion
Source: "{#Stage}\core\kestro-singbox.exe"; DestDir: "{app}\core"; Flags: ignoreversion
; Licences and notices of what the app bundles, and of the cores.
Source: "..\..\app\assets\fonts\Vazirmatn-OFL.txt"; DestDir: "{app}\notices"; Flags: ignoreversion
Source: "..\..\app\assets\geo\world110.NOTICE"; DestDir: "{app}\notices"; DestName: "world110.NOTICE.txt"; Flags: ignoreversion
Source: "..\..\app\engine\iran_ipv4.NOTICE"; DestDir: "{app}\notices"; DestName: "iran_ipv4.NOTICE.txt"; Flags: ignoreversion
Source: "..\..\app\engine\iran_ipv4.GeoLite2-EULA.txt"; DestDir: "{app}\notices"; Flags: ignoreversion
Source: "{#Stage}\core\LICENSE-xray.txt"; DestDir: "{app}\notices"; Flags: ignoreversion
Source: "{#Stage}\core\LICENSE-sing-box.txt"; DestDir: "{app}\notices"; Flags: ignoreversion

[Icons]
Name: "{userprograms}\Kestro"; Filename: "{app}\kestro.exe"; AppUserModelID: "Kestro.VPN"
Name: "{userdesktop}\Kestro"; Filename: "{app}\kestro.exe"; Tasks: desktopicon

[Tasks]
Name: "desktopicon"; Description: "{cm:CreateDesktopIcon}"; GroupDescription: "{cm:AdditionalIcons}"

[Registry]
; The app writes these itself at every start (HKCU, per user); the uninstaller takes them away.
Root: HKCU; Subkey: "Software\Classes\kestro"; Flags: uninsdeletekey dontcreatekey
Root: HKCU; Subkey: "Software\Microsoft\Windows\CurrentVersion\Run"; ValueType: none; ValueName: "Kestro"; Flags: uninsdeletevalue dontcreatekey

[Run]
; An interactive install offers to start the app; a silent one starts it only with /RELAUNCH.
Filename: "{app}\kestro.exe"; Description: "{cm:LaunchProgram,Kestro}"; Flags: nowait postinstall skipifsilent
Filename: "{app}\kestro.exe"; Flags: nowait; Check: Relaunch

[UninstallDelete]
; The data folder (%LOCALAPPDATA%\Kestro) is the user's and stays.
Type: dirifempty; Name: "{app}\core"

[Code]
// /RELAUNCH of a silent install (an interactive one has its own checkbox above).
function Relaunch: Boolean;
var
  i: Integer;
begin
  Result := False;
  if not WizardSilent then
    exit;
  for i := 1 to ParamCount do
    if CompareText(ParamStr(i), '/RELAUNCH') = 0 then
      Result := True;
end;
