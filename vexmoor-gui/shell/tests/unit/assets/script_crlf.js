// fixture script
const greeting = "hello";
console.log(greeting);
