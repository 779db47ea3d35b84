// Marks the page as running once the module has loaded, and counts clicks.
const status = document.getElementById('status');
const button = document.getElementById('counter');
let clicks = 0;

button.addEventListener('click', () => {
  clicks += 1;
  button.textContent = `Clics: ${clicks}`;
});

document.body.classList.add('ready');
status.textContent = 'Listo';

// The stylesheet colours the heading; record whether it arrived and applied.
const heading = getComputedStyle(document.querySelector('h1')).color;
document.body.dataset.styled = heading === 'rgb(20, 140, 150)' ? 'yes' : 'no';
