#!/usr/bin/env bash
# Makes a 3.65-minute (219 s) stereo song of music-like material as a 320 kb/s MP3, for the
# export benchmark: a four-chord progression at 120 beats a minute (C, G, A minor, F, a bar of
# 2 s each) played by a plucked bass, a pad of three detuned voices and a lead that picks notes
# of the pentatonic scale, over a kick on every beat, a snare on the second and fourth and a
# hi-hat on the eighths; an intro of pad and hi-hat, verses, choruses with the lead, a
# breakdown, an outro that fades; a short echo, and a master at about -12 LUFS with peaks just
# under full scale, as a mastered song has.
#
# usage: bench/make_song.sh OUT.mp3 [SECONDS]   (default 219)
set -euo pipefail

out=$1
d=${2:-219}

# Which chord is playing (0..3) and its root, third and fifth; the beat's and the eighth's phase.
chord='mod(floor(t/2),4)'
root="if(eq($chord,0),130.81,if(eq($chord,1),98.00,if(eq($chord,2),110.00,87.31)))"
third="if(eq($chord,2),1.1892,1.2599)"
fifth=1.4983
beat='mod(t,0.5)'
eighth='mod(t,0.25)'
# The sections: intro 0-16 s, verse 16-64, chorus 64-112, breakdown 112-128, verse 128-160,
# chorus 160-200, outro 200-219.
chorus='(between(t,64,112)+between(t,160,200))'
drums='(gte(t,16)*(1-between(t,112,120)))'
swell="if(lt(t,16),t/16,if(gt(t,$d-19),max(0,($d-t)/19),1))"

bass="0.5*exp(-5*$beat)*(sin(2*PI*$root/2*t)+0.5*sin(4*PI*$root/2*t)+0.33*sin(6*PI*$root/2*t)+0.25*sin(8*PI*$root/2*t))*gte(t,8)"
pad="0.12*(sin(2*PI*$root*t)+sin(2*PI*$root*$third*1.002*t)+sin(2*PI*$root*$fifth*0.998*t)+0.5*sin(4*PI*$root*t))"
padRight="0.12*(sin(2*PI*$root*1.003*t+1)+sin(2*PI*$root*$third*t+2)+sin(2*PI*$root*$fifth*1.001*t)+0.5*sin(4*PI*$root*0.997*t))"
step='mod(floor(t*4)*7+floor(t/8)*3,5)'
semis="if(eq($step,0),0,if(eq($step,1),2,if(eq($step,2),4,if(eq($step,3),7,9))))"
lead="0.22*$chorus*exp(-4*$eighth)*sin(2*PI*523.25*pow(2,$semis/12)*(1+0.004*sin(2*PI*5.5*t))*t)"
kick="0.9*$drums*exp(-9*$beat)*sin(2*PI*(45+90*exp(-25*$beat))*$beat)"
snare="0.35*$drums*eq(mod(floor(t*2),2),1)*exp(-14*$beat)*(2*random(0)-1+0.4*sin(2*PI*190*$beat))"
hat="0.12*(gte(t,4))*exp(-45*$eighth)*(2*random(1)-1)"

ffmpeg -nostdin -v error -y \
    -f lavfi -i "aevalsrc='$bass+$pad+$lead+$kick|$bass+$padRight+$lead+$kick':s=44100:d=$d" \
    -f lavfi -i "aevalsrc='$snare|$snare':s=44100:d=$d" \
    -f lavfi -i "aevalsrc='$hat|0.8*$hat':s=44100:d=$d" \
    -filter_complex "[1]lowpass=f=6000[sn];[2]highpass=f=7000[hh];\
[0][sn][hh]amix=inputs=3:normalize=0,aecho=0.8:0.5:60|83:0.25|0.2,\
volume='$swell':eval=frame,alimiter=limit=0.93:level=false,\
loudnorm=I=-12:TP=-0.5:LRA=11:linear=true,aresample=44100[out]" \
    -map "[out]" -c:a libmp3lame -b:a 320k "$out"
