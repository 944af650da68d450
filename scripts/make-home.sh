#!/usr/bin/env bash
# Makes a working home for vintor4: folders, vintor4.ini with every key at its default, the
# device list, frames, pictures, named commands and a sample photo. Keeps an existing ini.
# Usage: scripts/make-home.sh HOME [BUILD]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
home=${1:?home folder}
build=${2:-$root/build}
mkdir -p "$home"/{LogFiles,TempFiles,Cache/nocache,Frame,Command/Images,samples}
cp -n "$root"/samples/mdevice.xml "$home"/ 2>/dev/null || true
[ -d "$root/samples/frames" ] && cp -rn "$root"/samples/frames/. "$home"/Frame/ || true
[ -d "$root/samples/images" ] && cp -rn "$root"/samples/images/. "$home"/Command/Images/ || true
cp -n "$root"/samples/commands/*.vtcmd "$home"/Command/ 2>/dev/null || true
if [ ! -f "$home/vintor4.ini" ]; then
  cat > "$home/vintor4.ini" <<'INI'
; vintor4 settings; re-read when this file changes (Port, CachePath, CacheSubFolders,
; WorkThreadCount, AcceptThreadCount and CpuMask at the next start).
[Server]
Port=19985
AccessPermit=127.0.0.1;
RequestLogging=true
UseCache=true
KeepLogDay=30
CachePath=
CacheSubFolders=8
MaxCacheSize=64
CpuMask=-1
WorkThreadCount=0
AcceptThreadCount=2
RecyclePageSnap=100
AgentLogging=false

[ImageProcessing]
ImageDefaultTarget=jpg
ImageJpegQuality=90
MaxResizeWidth=2048
MaxResizeHeight=2048
AvailableCommands=*
PersistMetadata=false
MaxSourcePixels=100000000

[DefaultCommand]
; Command0=/gallery/thumbs/;cmd=thumb&w=160&h=120

[Impersonation]
; Impersonate0=/srv/private/;account;password

[ThumbnailRule]
Rule0=phone;320:160:120;344:172:129;360:180:135;384:192:144;390:195:146;393:196:147;412:206:155;448:224:168;450:225:169
Rule1=tablet;800:400:300;820:410:308
INI
fi
if [ -x "$build/tools/mksample" ] && [ ! -f "$home/samples/sample.jpg" ]; then
  "$build/tools/mksample" "$home/samples/sample.jpg" 1600 1200
fi
echo "$home"
